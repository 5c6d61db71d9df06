// The status page at office scale. Every 15 s (until paused) the seat
// summary, the clients, the waiting line and the licenses are drawn again
// from /status.json without reloading the page; the clients table is sorted
// by a click on a column, filtered by user, host, license or address, and
// shown a page of rows at a time. Without script the page as the server
// rendered it stays whole.
(function () {
  'use strict';
  var refreshMs = 15000;
  var pageSize = 50;
  var summaryTable = document.getElementById('seat-summary');
  var clientsTable = document.getElementById('connected-clients');
  var refreshNote = document.getElementById('page-refresh');
  if (!summaryTable || !clientsTable || !refreshNote) {
    return;
  }
  var nearlyFullPercent = Number(summaryTable.getAttribute('data-nearly-full-percent'));
  var clientKeys = ['ip', 'licenseId', 'product', 'version', 'sessionTime', 'user', 'host', 'leaseId', 'certificate'];
  // Address, license, user and host: the columns the filter looks in.
  var filteredColumns = [0, 1, 5, 6];
  var sessionTimeColumn = 4;
  var leaseColumn = 7;
  var view = { rows: [], filter: '', sortColumn: -1, descending: false, page: 0, paused: false, timer: null };

  function labelsOf(table) {
    return [].map.call(table.querySelectorAll('thead th'), function (th) { return th.textContent.replace(/ [▲▼]$/, ''); });
  }

  // A row of text cells, each labelled for narrow screens.
  function makeRow(texts, labels, className) {
    var tr = document.createElement('tr');
    if (className) { tr.className = className; }
    texts.forEach(function (text, index) {
      var td = document.createElement('td');
      td.setAttribute('data-label', labels[index]);
      td.textContent = text;
      tr.appendChild(td);
    });
    return tr;
  }

  function emptyRow(text, columns) {
    var tr = document.createElement('tr');
    var td = document.createElement('td');
    td.colSpan = columns;
    td.textContent = text;
    tr.appendChild(td);
    return tr;
  }

  function replaceBody(table, rows) {
    var body = table.querySelector('tbody');
    var fresh = document.createElement('tbody');
    rows.forEach(function (row) { fresh.appendChild(row); });
    body.parentNode.replaceChild(fresh, body);
  }

  // "1 d, 2 h, 3 min, 4 sec" in seconds, so that session times sort as times.
  function seconds(text) {
    var units = { d: 86400, h: 3600, min: 60, sec: 1 };
    var total = 0;
    text.replace(/(\d+) (d|h|min|sec)\b/g, function (match, value, unit) { total += Number(value) * units[unit]; });
    return total;
  }

  function compare(a, b) {
    if (view.sortColumn === sessionTimeColumn) {
      return seconds(a[sessionTimeColumn]) - seconds(b[sessionTimeColumn]);
    }
    return a[view.sortColumn].localeCompare(b[view.sortColumn], undefined, { numeric: true, sensitivity: 'base' });
  }

  function shownRows() {
    var needle = view.filter.trim().toLowerCase();
    var rows = view.rows.filter(function (row) {
      return !needle || filteredColumns.some(function (column) { return row[column].toLowerCase().indexOf(needle) >= 0; });
    });
    if (view.sortColumn >= 0) {
      rows.sort(function (a, b) { return view.descending ? compare(b, a) : compare(a, b); });
    }
    return rows;
  }

  var tools = document.createElement('div');
  tools.className = 'table-tools';
  tools.innerHTML = '<input type="search" class="form-control input-sm" id="client-filter"' +
    ' placeholder="Filter by user, host, license or address" aria-label="Filter the clients">' +
    '<button type="button" class="btn btn-default btn-sm" id="client-previous">Previous</button>' +
    '<span id="client-rows"></span>' +
    '<button type="button" class="btn btn-default btn-sm" id="client-next">Next</button>';
  clientsTable.parentNode.insertBefore(tools, clientsTable);
  var filterInput = document.getElementById('client-filter');
  var rowsNote = document.getElementById('client-rows');

  function drawClients() {
    var labels = labelsOf(clientsTable);
    var rows = shownRows();
    var pages = Math.max(1, Math.ceil(rows.length / pageSize));
    view.page = Math.min(view.page, pages - 1);
    var first = view.page * pageSize;
    var page = rows.slice(first, first + pageSize);
    replaceBody(clientsTable, page.length ? page.map(function (texts) { return makeRow(texts, labels); })
      : [emptyRow(view.rows.length ? 'No client matches the filter.' : 'No client holds a seat.', labels.length)]);
    rowsNote.textContent = rows.length ? (first + 1) + '–' + (first + page.length) + ' of ' + rows.length +
      (rows.length < view.rows.length ? ' (filtered from ' + view.rows.length + ')' : '') : '';
    document.getElementById('client-previous').disabled = view.page === 0;
    document.getElementById('client-next').disabled = view.page >= pages - 1;
  }

  filterInput.addEventListener('input', function () {
    view.filter = filterInput.value;
    view.page = 0;
    drawClients();
  });
  document.getElementById('client-previous').addEventListener('click', function () { view.page -= 1; drawClients(); });
  document.getElementById('client-next').addEventListener('click', function () { view.page += 1; drawClients(); });
  [].forEach.call(clientsTable.querySelectorAll('thead th'), function (th, column) {
    th.className = 'sortable';
    th.title = 'Sort by this column';
    th.addEventListener('click', function () {
      view.descending = view.sortColumn === column ? !view.descending : false;
      view.sortColumn = column;
      [].forEach.call(clientsTable.querySelectorAll('thead th'), function (other) {
        other.textContent = other.textContent.replace(/ [▲▼]$/, '');
      });
      th.textContent += view.descending ? ' ▼' : ' ▲';
      drawClients();
    });
  });

  // The rows the server rendered, until the first refresh.
  view.rows = [].map.call(clientsTable.querySelectorAll('tbody tr'), function (tr) {
    return [].map.call(tr.cells, function (td) { return td.textContent; });
  }).filter(function (row) { return row.length === clientKeys.length; });
  drawClients();

  function text(value) { return value === null || value === undefined ? '' : String(value); }

  // As the server writes it beside the lease id.
  function leaseNote(client) {
    return (client.borrowedUntil ? ' · borrowed until ' + client.borrowedUntil : '') +
      (client.lingeringUntil ? ' · lingering until ' + client.lingeringUntil : '') +
      (client.idle ? ' · idle ' + client.idle : '');
  }

  function drawSummary(data) {
    var labels = labelsOf(summaryTable);
    var rows = data.licenses.filter(function (license) { return license.servedHere; }).map(function (license) {
      var count = Number(license.count);
      var limited = !license.unlimited;
      var percent = limited && count > 0 ? Math.min(100, Math.floor(license.seatsInUse * 100 / count)) : 0;
      var full = limited && license.seatsInUse >= count;
      var nearlyFull = limited && !full && percent >= nearlyFullPercent;
      var waiting = data.waiting.filter(function (entry) { return entry.license === license.id; }).length;
      var tr = makeRow([license.id, license.product, '', text(license.denials), text(waiting)], labels);
      var seats = tr.cells[2];
      var bar = document.createElement('div');
      bar.className = 'progress';
      bar.innerHTML = '<div class="progress-bar"></div>';
      bar.firstChild.className += full ? ' progress-bar-danger' : nearlyFull ? ' progress-bar-warning' : ' progress-bar-success';
      bar.firstChild.style.width = percent + '%';
      seats.appendChild(bar);
      seats.appendChild(document.createTextNode(license.seatsInUse + ' of ' + license.countText));
      if (full || nearlyFull) {
        var mark = document.createElement('span');
        mark.className = 'label ' + (full ? 'label-danger' : 'label-warning');
        mark.textContent = full ? 'full' : 'nearly full';
        seats.appendChild(document.createTextNode(' '));
        seats.appendChild(mark);
      }
      return tr;
    });
    replaceBody(summaryTable, rows.length ? rows : [emptyRow('No license is loaded.', labels.length)]);
  }

  function drawLicenses(data) {
    var table = document.getElementById('active-licenses');
    var labels = labelsOf(table);
    replaceBody(table, data.licenses.map(function (l) {
      return makeRow([l.id, l.product, l.version, l.countText, l.servedHere ? l.freeSeats : 'not served here (node-locked)',
                      text(l.clientCount), l.issueDate, l.expirationDate, l.daysLeftText], labels, l.expiryClass);
    }));
  }

  function drawWaiting(data) {
    var table = document.getElementById('waiting');
    var labels = labelsOf(table);
    replaceBody(table, data.waiting.length ? data.waiting.map(function (w) {
      return makeRow([w.license, text(w.position), w.product, w.user, w.host, w.address, w.since + ' (' + w.waited + ')'], labels);
    }) : [emptyRow('No client waits for a seat.', labels.length)]);
  }

  var pauseButton = document.createElement('button');
  pauseButton.type = 'button';
  pauseButton.id = 'refresh-pause';
  pauseButton.className = 'btn btn-default btn-xs';
  var refreshText = document.createElement('span');
  refreshNote.textContent = '';
  refreshNote.appendChild(refreshText);
  refreshNote.appendChild(document.createTextNode(' '));
  refreshNote.appendChild(pauseButton);

  function twoDigits(n) { return (n < 10 ? '0' : '') + n; }
  function clock(date) { return twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes()) + ':' + twoDigits(date.getSeconds()); }

  function showState(problem) {
    var when = 'as of ' + clock(view.updatedAt || new Date());
    refreshText.textContent = view.paused ? 'Refreshing is paused; seats in use ' + when + '.'
      : problem ? 'Could not refresh (' + problem + '); seats in use ' + when + ', trying again in 15 s.'
      : 'Refreshed every 15 s; seats in use ' + when + '.';
    pauseButton.textContent = view.paused ? 'Resume' : 'Pause';
  }

  function refresh() {
    return fetch('/status.json', { cache: 'no-store' }).then(function (response) {
      if (!response.ok) { throw new Error('/status.json answered ' + response.status); }
      return response.json();
    }).then(function (data) {
      view.rows = data.clients.map(function (client) {
        var row = clientKeys.map(function (key) { return text(client[key]); });
        row[leaseColumn] += leaseNote(client);
        return row;
      });
      drawSummary(data);
      drawClients();
      drawWaiting(data);
      drawLicenses(data);
      view.updatedAt = new Date();
      showState();
    }).catch(function (error) { showState(error.message); });
  }

  function schedule() {
    clearInterval(view.timer);
    view.timer = view.paused ? null : setInterval(refresh, refreshMs);
  }

  pauseButton.addEventListener('click', function () {
    view.paused = !view.paused;
    schedule();
    if (!view.paused) { refresh(); }
    showState();
  });
  view.updatedAt = new Date();
  showState();
  schedule();

  window.nivralicStatusPage = { refresh: refresh, refreshMs: refreshMs, view: view };
}());
