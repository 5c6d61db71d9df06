// Draws the status page's usage charts: seats in use per license over the
// last 24 hours and the last 30 days, the seat count as a dashed line and
// the denials as marks, from /status.json and /usage.json. Without Chart.js
// or without the journal the page says so and stays as it is.
(function () {
  'use strict';
  var dayCanvas = document.getElementById('usage-day');
  var monthCanvas = document.getElementById('usage-month');
  var note = document.getElementById('usage-note');
  if (!dayCanvas || !monthCanvas) {
    return;
  }
  if (typeof Chart === 'undefined') {
    note.textContent = 'The charts could not be loaded; /usage.json has the same figures.';
    return;
  }
  var colors = ['#337ab7', '#5cb85c', '#f0ad4e', '#d9534f', '#5bc0de', '#777777'];
  var hourMs = 3600000;
  var dayMs = 24 * hourMs;

  function isoDay(ms) { return new Date(ms).toISOString().slice(0, 10); }
  function isoHour(ms) { return new Date(ms).toISOString().slice(0, 13) + ':00:00Z'; }

  function getJson(url) {
    return fetch(url).then(function (response) {
      if (!response.ok) { throw new Error(url + ' answered ' + response.status); }
      return response.json();
    });
  }

  // One dataset of peaks per license, one dashed seat count per limited
  // license, and, when given, the denials as marks.
  function datasets(keys, report, licenses, peaksOf, keyOf, denialsByKey) {
    var sets = [];
    report.licenses.forEach(function (license, index) {
      var color = colors[index % colors.length];
      var peaks = {};
      peaksOf(license).forEach(function (entry) { peaks[keyOf(entry)] = entry.peak; });
      sets.push({ label: license.id, data: keys.map(function (key) { return peaks[key] || 0; }),
                  borderColor: color, backgroundColor: color, stepped: true, pointRadius: 0 });
      var loaded = licenses.filter(function (l) { return l.id === license.id && !l.unlimited; })[0];
      if (loaded) {
        sets.push({ label: license.id + ' seats', data: keys.map(function () { return Number(loaded.count); }),
                    borderColor: color, borderDash: [6, 4], pointRadius: 0, borderWidth: 1 });
      }
    });
    if (denialsByKey) {
      sets.push({ label: 'denials', showLine: false, pointStyle: 'crossRot', pointRadius: 7, borderWidth: 2,
                  borderColor: '#d9534f', backgroundColor: '#d9534f',
                  data: keys.map(function (key) { return denialsByKey[key] || null; }) });
    }
    return sets;
  }

  function draw(canvas, labels, sets) {
    return new Chart(canvas, {
      type: 'line',
      data: { labels: labels, datasets: sets },
      options: { animation: false, responsive: false,
                 scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } }
    });
  }

  var now = Date.now();
  var hours = [];
  for (var h = 23; h >= 0; h--) { hours.push(isoHour(now - h * hourMs)); }
  var days = [];
  for (var d = 29; d >= 0; d--) { days.push(isoDay(now - d * dayMs)); }

  Promise.all([getJson('/status.json'), getJson('/usage.json?from=' + days[0] + '&to=' + days[29])])
    .then(function (results) {
      var licenses = results[0].licenses;
      var report = results[1];
      var denials = {};
      report.denialsPerDay.forEach(function (entry) { denials[entry.day] = (denials[entry.day] || 0) + entry.count; });
      draw(dayCanvas, hours.map(function (hour) { return hour.slice(11, 16); }),
           datasets(hours, report, licenses, function (l) { return l.peakPerHour; },
                    function (e) { return e.hour; }, null));
      draw(monthCanvas, days.map(function (day) { return day.slice(5); }),
           datasets(days, report, licenses, function (l) { return l.peakPerDay; },
                    function (e) { return e.day; }, denials));
      note.textContent = 'Most seats held at once per hour and per day; dashed: the seat count; crosses: denials.';
      window.usageChartsDrawn = true;
    })
    .catch(function (error) {
      note.textContent = 'Usage could not be loaded: ' + error.message;
    });
})();
