// Draws the status page's usage charts from /status.json and /usage.json:
// the most seats held at once per license over the last 24 hours (in the
// browser's time zone) and the last 30 days (UTC days, as the journal counts
// them), the seat count as a dashed line, the seats in use now as a point of
// their own, and on the 30-day chart the denials on an axis and in a colour
// of their own. Without Chart.js or without the journal the page says so.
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
  // Red is kept for the denials.
  var colors = ['#337ab7', '#5cb85c', '#f0ad4e', '#5bc0de', '#777777', '#8e44ad'];
  var denialColor = '#d9534f';
  var hourMs = 3600000;
  var dayMs = 24 * hourMs;

  function isoDay(ms) { return new Date(ms).toISOString().slice(0, 10); }
  function isoHour(ms) { return new Date(ms).toISOString().slice(0, 13) + ':00:00Z'; }
  function twoDigits(n) { return (n < 10 ? '0' : '') + n; }

  // "UTC+01:00" for the browser's zone now.
  function zoneName() {
    var offset = -new Date().getTimezoneOffset();
    var sign = offset < 0 ? '-' : '+';
    offset = Math.abs(offset);
    return 'UTC' + sign + twoDigits(Math.floor(offset / 60)) + ':' + twoDigits(offset % 60);
  }

  function localHour(isoHourText) {
    var date = new Date(isoHourText);
    return twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes());
  }

  function getJson(url) {
    return fetch(url).then(function (response) {
      if (!response.ok) { throw new Error(url + ' answered ' + response.status); }
      return response.json();
    });
  }

  // Per license: its peaks, its seat count (dashed, limited licenses only)
  // and the seats it has in use now, as one point at the end; then, when
  // given, the denials on their own axis.
  function datasets(keys, report, licenses, peaksOf, keyOf, denialsByKey) {
    var sets = [];
    report.licenses.forEach(function (license, index) {
      var color = colors[index % colors.length];
      var peaks = {};
      peaksOf(license).forEach(function (entry) { peaks[keyOf(entry)] = entry.peak; });
      sets.push({ label: license.id + ' most in use', data: keys.map(function (key) { return peaks[key] || 0; }),
                  borderColor: color, backgroundColor: color, stepped: true, pointRadius: 0, yAxisID: 'y' });
      var loaded = licenses.filter(function (l) { return l.id === license.id; })[0];
      if (loaded && !loaded.unlimited && loaded.servedHere !== false) {
        sets.push({ label: license.id + ' seats', data: keys.map(function () { return Number(loaded.count); }),
                    borderColor: color, borderDash: [6, 4], pointRadius: 0, borderWidth: 1, yAxisID: 'y' });
      }
      if (loaded) {
        sets.push({ label: license.id + ' in use now', showLine: false, pointRadius: 6, pointStyle: 'circle',
                    borderColor: '#ffffff', borderWidth: 2, backgroundColor: color, yAxisID: 'y',
                    data: keys.map(function (key, i) { return i === keys.length - 1 ? loaded.seatsInUse : null; }) });
      }
    });
    if (denialsByKey) {
      sets.push({ label: 'denials', type: 'bar', yAxisID: 'denials', borderColor: denialColor,
                  backgroundColor: 'rgba(217, 83, 79, 0.35)', borderWidth: 1, barPercentage: 0.4,
                  data: keys.map(function (key) { return denialsByKey[key] || 0; }) });
    }
    return sets;
  }

  function hasData(sets) {
    return sets.some(function (set) {
      return set.data.some(function (value) { return value !== null && value > 0; });
    });
  }

  // An empty chart is no chart: the canvas says so instead.
  function drawEmpty(canvas) {
    var context = canvas.getContext('2d');
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = '#777777';
    context.font = '16px sans-serif';
    context.textAlign = 'center';
    context.fillText('no data yet', canvas.width / 2, canvas.height / 2);
  }

  function draw(canvas, labels, sets, xTitle) {
    if (!hasData(sets)) {
      drawEmpty(canvas);
      return null;
    }
    var scales = {
      x: { title: { display: true, text: xTitle } },
      y: { beginAtZero: true, ticks: { precision: 0 }, title: { display: true, text: 'Seats in use' } }
    };
    if (sets.some(function (set) { return set.yAxisID === 'denials'; })) {
      scales.denials = { position: 'right', beginAtZero: true, ticks: { precision: 0, color: denialColor },
                         grid: { drawOnChartArea: false },
                         title: { display: true, text: 'Denials per day', color: denialColor } };
    }
    return new Chart(canvas, {
      type: 'line',
      data: { labels: labels, datasets: sets },
      options: { animation: false, responsive: false, scales: scales }
    });
  }

  // How many seats each license needed over the 30 days: per seat count
  // tried, the share of requests that would have been served at once, and
  // the advice of each license below.
  function drawNeeds(canvas, adviceList, report) {
    var licenses = report.licenses.filter(function (license) { return license.whatIf && license.whatIf.requests > 0; });
    adviceList.textContent = '';
    if (!licenses.length) {
      drawEmpty(canvas);
      return null;
    }
    var seats = [];
    licenses.forEach(function (license) {
      license.whatIf.outcomes.forEach(function (o) { if (seats.indexOf(o.seats) < 0) { seats.push(o.seats); } });
      var item = document.createElement('li');
      item.textContent = license.id + ': ' + license.whatIf.advice;
      adviceList.appendChild(item);
    });
    seats.sort(function (a, b) { return a - b; });
    var sets = licenses.map(function (license, index) {
      var color = colors[index % colors.length];
      var served = {};
      license.whatIf.outcomes.forEach(function (o) { served[o.seats] = 100 * o.servedAtOnce / license.whatIf.requests; });
      return { label: license.id, backgroundColor: color, borderColor: color,
               data: seats.map(function (n) { return served[n] === undefined ? null : served[n]; }) };
    });
    return new Chart(canvas, {
      type: 'bar',
      data: { labels: seats.map(String), datasets: sets },
      options: { animation: false, responsive: false, scales: {
        x: { title: { display: true, text: 'Seats' } },
        y: { beginAtZero: true, max: 100, title: { display: true, text: 'Requests served at once (%)' } } } }
    });
  }

  window.nivralicUsageCharts = { draw: draw };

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
      draw(dayCanvas, hours.map(localHour),
           datasets(hours, report, licenses, function (l) { return l.peakPerHour; },
                    function (e) { return e.hour; }, null),
           'Hour, local time (' + zoneName() + ')');
      draw(monthCanvas, days.map(function (day) { return day.slice(5); }),
           datasets(days, report, licenses, function (l) { return l.peakPerDay; },
                    function (e) { return e.day; }, denials),
           'Day (UTC)');
      var needsCanvas = document.getElementById('usage-needs');
      if (needsCanvas) {
        drawNeeds(needsCanvas, document.getElementById('usage-advice'), report);
      }
      note.textContent = 'Most seats held at once per hour and per day; dashed: the seat count; ' +
                         'dot: in use now; bars: denials.';
      window.usageChartsDrawn = true;
    })
    .catch(function (error) {
      note.textContent = 'Usage could not be loaded: ' + error.message;
    });
})();
