// The page of webcontrol_page. It holds no data of its own: everything comes from the
// JSON API on this port (/api/v1/), behind the web control's login. A login on the
// page's form gives a session cookie (which scripts cannot read) and a token that
// goes in the X-Kestal-Token header of every change.
const API = '/api/v1';
const $ = (id) => document.getElementById(id);
const views = ['login-view', 'cameras-view', 'camera-view', 'event-view', 'settings-view'];

let token = '';        // the session's token for changes; '' with Basic or no login
let login = 'none';    // 'session', 'basic' or 'none'
let eventsNext = null; // the address of the next page of events
let refreshTimer = 0;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// One request of the API; the answer's JSON, or an ApiError with its message. A 401
// shows the login form.
async function api(path, { method = 'GET', form = null } = {}) {
  const headers = {};
  let body;
  if (method !== 'GET') {
    if (token) headers['X-Kestal-Token'] = token;
    if (form) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(form).toString();
    }
  }
  let r;
  try {
    r = await fetch(path.startsWith('/') ? path : `${API}/${path}`,
                    { method, headers, body, credentials: 'same-origin', cache: 'no-store' });
  } catch (e) {
    throw new ApiError(0, 'kestal does not answer: is it running?');
  }
  let j = null;
  try { j = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) {
    if (r.status === 401 && !path.includes('session')) showLogin('Your login has ended: log in again.');
    throw new ApiError(r.status, (j && j.error) || `${r.status} ${r.statusText}`);
  }
  return j;
}

function say(id, text, ok = false) {
  const m = $(id);
  m.textContent = text || '';
  m.classList.toggle('ok', ok);
}

function show(view) {
  for (const v of views) $(v).hidden = v !== view;
  $('bar').hidden = view === 'login-view';
  $('logout').hidden = login !== 'session';
  $('nav-cameras').classList.toggle('current', view !== 'settings-view');
  $('nav-settings').classList.toggle('current', view === 'settings-view');
  // Live pictures hold a connection each: only the camera grid keeps them.
  if (view !== 'cameras-view') stopLive();
  clearInterval(refreshTimer);
  refreshTimer = 0;
}

function stopLive() {
  for (const img of document.querySelectorAll('#grid img')) img.removeAttribute('src');
  $('grid').replaceChildren();
}

// ---- login ----

function showLogin(text) {
  token = '';
  login = 'session';
  show('login-view');
  say('login-message', text || '');
  $('login-user').focus();
}

$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const button = $('login-submit');
  button.disabled = true;
  say('login-message', '');
  try {
    const j = await api('session', { method: 'POST',
      form: { user: $('login-user').value, password: $('login-password').value } });
    token = j.token || '';
    login = j.login;
    $('login-password').value = '';
    if (!location.hash || location.hash === '#login') location.hash = '#cameras';
    route();
  } catch (e) {
    say('login-message', e.status === 401 ? 'Wrong user or password.' : e.message);
  } finally {
    button.disabled = false;
  }
});

$('logout').addEventListener('click', async () => {
  try { await api('session/logout', { method: 'POST' }); } catch (e) { /* gone already */ }
  location.hash = '#cameras';
  showLogin('You are logged out.');
});

// ---- cameras ----

function stateClass(c) {
  if (!c.running || !c.connected) return 'state down';
  return c.detection === 'paused' ? 'state paused' : 'state';
}

function cameraCard(c) {
  const live = el('div', { class: 'live' });
  const src = c.stream && c.stream.page_url;
  if (src) {
    live.append(el('img', { src, alt: `${c.name} live`, class: 'live-img' }));
  } else {
    live.append(el('div', { class: 'none', text: c.stream ? 'The stream asks for a login of its own'
                                                         : 'No live stream (stream_port 0)' }));
  }
  const paused = c.detection === 'paused';
  const status = el('span', { class: stateClass(c), text: c.state });
  const toggle = el('button', { type: 'button', class: 'quiet detection',
                               text: paused ? 'Resume detection' : 'Pause detection' });
  const msg = el('p', { class: 'message', role: 'status' });
  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    try {
      await api(`cameras/${c.id}/${c.detection === 'paused' ? 'resume' : 'pause'}`, { method: 'POST' });
      const n = await api(`cameras/${c.id}`);
      c.detection = n.detection;
      c.state = n.state;
      toggle.textContent = n.detection === 'paused' ? 'Resume detection' : 'Pause detection';
      status.textContent = n.state;
      status.className = stateClass(n);
      msg.textContent = '';
    } catch (e) {
      msg.textContent = e.message;
    } finally {
      toggle.disabled = false;
    }
  });
  const snap = el('button', { type: 'button', class: 'quiet snapshot', text: 'Snapshot' });
  snap.addEventListener('click', async () => {
    snap.disabled = true;
    try {
      await api(`cameras/${c.id}/snapshot`, { method: 'POST' });
      msg.textContent = 'Snapshot taken.';
      msg.classList.add('ok');
    } catch (e) {
      msg.classList.remove('ok');
      msg.textContent = e.message;
    } finally {
      snap.disabled = false;
    }
  });
  return el('article', { class: 'card camera', 'data-camera': c.id },
    live,
    el('div', { class: 'head' }, el('h3', { text: c.name }), status),
    el('div', { class: 'actions' },
      el('a', { href: `#camera/${c.id}`, class: 'events-link' }, el('button', { type: 'button', text: 'Events' })),
      toggle, snap),
    msg);
}

async function showCameras() {
  show('cameras-view');
  say('cameras-message', '');
  try {
    const j = await api('cameras');
    $('grid').replaceChildren(...j.cameras.map(cameraCard));
    if (!j.cameras.length) say('cameras-message', 'No camera is configured.');
  } catch (e) {
    say('cameras-message', e.message);
  }
}

// ---- events of a camera ----

function when(t) {
  return new Date(t * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'medium' });
}

function eventItem(e, cam) {
  const secs = e.end ? Math.max(0, e.end - e.start) : null;
  return el('li', { 'data-event': e.id },
    el('a', { href: `#event/${e.id}/${cam}` },
      e.picture ? el('img', { src: e.picture, alt: `event ${e.event_nr}`, loading: 'lazy' })
                : el('div', { class: 'nothumb', text: 'no picture' }),
      el('span', { class: 'when', text: when(e.start) }),
      el('span', { class: 'what', text: `event ${e.event_nr}` + (secs !== null ? `, ${secs} s` : ', running') +
                                         `, ${e.diffs} pixels` + (e.movie ? ', movie' : '') })));
}

async function loadEvents(path, append) {
  try {
    const j = await api(path);
    const cam = $('camera-view').dataset.camera;
    const items = j.events.map((e) => eventItem(e, cam));
    if (append) $('events').append(...items); else $('events').replaceChildren(...items);
    eventsNext = j.next;
    $('more').hidden = !eventsNext;
    if (!append && !j.events.length) say('events-message', $('day').value ? 'No events on that day.' : 'No events yet.', true);
    else if (!append) say('events-message', '');
  } catch (e) {
    say('events-message', e.message);
  }
}

function eventsPath(cam) {
  let q = `events?camera=${cam}&limit=48`;
  const day = $('day').value;
  if (day) {
    const from = new Date(`${day}T00:00:00`);
    const to = new Date(from);
    to.setDate(to.getDate() + 1);
    q += `&from=${Math.floor(from / 1000)}&to=${Math.floor(to / 1000)}`;
  }
  return q;
}

async function showCamera(cam) {
  show('camera-view');
  $('camera-view').dataset.camera = cam;
  $('camera-title').textContent = `Camera ${cam}`;
  api(`cameras/${cam}`).then((c) => { $('camera-title').textContent = c.name; }).catch(() => {});
  await loadEvents(eventsPath(cam), false);
  // New events show up while the list is open.
  refreshTimer = setInterval(() => {
    if (!$('camera-view').hidden && !$('day').value) loadEvents(eventsPath(cam), false);
  }, 5000);
}

$('day').addEventListener('change', () => loadEvents(eventsPath($('camera-view').dataset.camera), false));
$('day-clear').addEventListener('click', () => { $('day').value = ''; loadEvents(eventsPath($('camera-view').dataset.camera), false); });
$('more').addEventListener('click', () => { if (eventsNext) loadEvents(eventsNext, true); });

// ---- one event ----

async function showEvent(id, cam) {
  show('event-view');
  $('event-back').href = cam ? `#camera/${cam}` : '#cameras';
  $('event-title').textContent = `Event ${id}`;
  say('event-message', '');
  const player = $('player');
  player.hidden = true;
  player.removeAttribute('src');
  $('event-pictures').replaceChildren();
  $('event-files').replaceChildren();
  try {
    const e = await api(`events/${id}`);
    $('event-title').textContent = `Event ${e.event_nr} of camera ${e.camera}, ${when(e.start)}`;
    if (e.movie) {
      player.src = e.movie;
      player.hidden = false;
    } else {
      say('event-message', 'This event has no movie.', true);
    }
    const pics = e.files.filter((f) => f.type === 'picture' || f.type === 'snapshot');
    $('event-pictures').replaceChildren(...pics.slice(0, 60).map((f) =>
      el('a', { href: f.url, target: '_blank', rel: 'noopener' }, el('img', { src: f.url, alt: f.name, loading: 'lazy' }))));
    $('event-files').replaceChildren(...e.files.map((f) =>
      el('li', {}, el('a', { href: f.url, download: f.name.split('/').pop() }, f.name),
         ` (${f.type}, ${Math.ceil(f.size / 1024)} KiB)`)));
    if (e.files_cut) $('event-files').append(el('li', { text: 'and more files than are listed' }));
  } catch (err) {
    say('event-message', err.message);
  }
}

// ---- settings ----

function optionRow(o, of) {
  let input;
  if (o.type === 'bool') {
    input = el('select', {}, el('option', { value: 'on', text: 'on' }), el('option', { value: 'off', text: 'off' }));
    input.value = o.value === 'on' ? 'on' : 'off';
  } else if (o.words) {
    input = el('select', {}, el('option', { value: '', text: '(none)' }),
      ...o.words.map((w) => el('option', { value: w, text: w })));
    input.value = o.value || '';
  } else if (o.type === 'int') {
    input = el('input', { type: 'text', inputmode: 'numeric', value: o.value ?? '' });
  } else {
    input = el('input', { type: o.secret ? 'password' : 'text', value: o.value ?? '',
                          autocomplete: 'off', placeholder: o.value === null ? '(not set)' : null });
  }
  input.classList.add('value');
  input.setAttribute('aria-label', o.name);
  const msg = el('p', { class: 'message', role: 'status' });
  const set = el('button', { type: 'button', class: 'quiet set', text: 'Set', disabled: !o.changeable });
  const apply = async () => {
    set.disabled = true;
    msg.classList.remove('ok');
    msg.textContent = '';
    try {
      const j = await api(of, { method: 'POST', form: { name: o.name, value: input.value } });
      msg.classList.add('ok');
      msg.textContent = `${o.name} = ${j.value}: ${j.message}.`;
      o.value = j.value;
    } catch (e) {
      msg.textContent = e.message;
    } finally {
      set.disabled = !o.changeable;
    }
  };
  set.addEventListener('click', apply);
  input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') apply(); });
  const bounds = o.min !== undefined ? `${o.min} to ${o.max}` : null;
  const tags = el('div', { class: 'tags' },
    el('span', { class: 'tag', text: bounds ? `${o.type} ${bounds}` : o.type }),
    o.restart ? el('span', { class: 'tag restart', text: 'restart' }) : null,
    o.needs_login ? el('span', { class: 'tag login', text: o.changeable ? 'needs login' : 'needs webcontrol_authentication' }) : null);
  return el('div', { class: 'card option', 'data-option': o.name },
    el('span', { class: 'name', text: o.name }),
    el('div', { class: 'edit' }, input, set),
    tags,
    el('p', { class: 'help', text: o.help }),
    msg);
}

async function loadOptions() {
  const of = $('settings-of').value;
  say('settings-message', '');
  try {
    const j = await api(of);
    $('options').replaceChildren(...j.options.map((o) => optionRow(o, of)));
    filterOptions();
  } catch (e) {
    say('settings-message', e.message);
  }
}

function filterOptions() {
  const f = $('settings-filter').value.trim().toLowerCase();
  for (const row of $('options').children)
    row.hidden = f !== '' && !row.dataset.option.includes(f);
}

async function showSettings() {
  show('settings-view');
  const sel = $('settings-of');
  const was = sel.value;
  try {
    const j = await api('cameras');
    const choices = [el('option', { value: 'options', text: 'Main configuration' })];
    // Each camera's file has options of its own.
    for (const c of j.cameras) choices.push(el('option', { value: `cameras/${c.id}/options`, text: c.name }));
    sel.replaceChildren(...choices);
    if (was && [...sel.options].some((o) => o.value === was)) sel.value = was;
  } catch (e) {
    say('settings-message', e.message);
    return;
  }
  await loadOptions();
}

$('settings-of').addEventListener('change', loadOptions);
$('settings-filter').addEventListener('input', filterOptions);
$('settings-write').addEventListener('click', async () => {
  try {
    const j = await api('options/write', { method: 'POST' });
    say('settings-message', `${j.message[0].toUpperCase()}${j.message.slice(1)}.`, true);
  } catch (e) {
    say('settings-message', e.message);
  }
});

// ---- the routes: #cameras, #camera/N, #event/ID/N, #settings ----

function route() {
  const [what, a, b] = location.hash.replace(/^#/, '').split('/');
  if (what === 'camera' && a) showCamera(a);
  else if (what === 'event' && a) showEvent(a, b);
  else if (what === 'settings') showSettings();
  else showCameras();
}

window.addEventListener('hashchange', () => { if (!$('login-view').hidden) return; route(); });

async function start() {
  try {
    const j = await api('session');
    login = j.login;
    token = j.token || '';
    route();
  } catch (e) {
    if (e.status === 401) showLogin('');
    else { show('cameras-view'); say('cameras-message', e.message); }
  }
}

start();
