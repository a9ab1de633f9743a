// The Studio: the workspace, picked media and the native services of the desktop shell, reached
// through the shell's bridge (window.tavlo). The token comes in the address's fragment.
import { watchUpdates } from '/updates.js';

const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? '';
const bridge = window.tavlo;
const $ = (id) => document.getElementById(id);
const status = $('status');

const state = { files: [], selected: null, workspace: null };

const KINDS = [
  ['video', ['mp4', 'mov', 'm4v', 'webm', 'mkv']],
  ['audio', ['mp3', 'wav', 'm4a', 'aac', 'ogg', 'opus', 'flac', 'aif', 'aiff']],
  ['image', ['png', 'jpg', 'jpeg', 'svg', 'webp']],
  ['colour look-up table', ['cube']],
];

function say(text, kind = '') {
  status.textContent = text;
  status.className = `status ${kind}`;
}

const fail = (what) => (error) => say(`${what}: ${typeof error === 'string' ? error : error?.message ?? error}`, 'fail');
const baseName = (path) => path.replace(/\/+$/, '').split('/').pop() || path;

function kindOf(path) {
  const ext = (baseName(path).split('.').pop() ?? '').toLowerCase();
  return KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? 'file';
}

function button(label, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'small';
  b.textContent = label;
  b.addEventListener('click', action);
  return b;
}

function select(path) {
  state.selected = path;
  const stage = $('stage');
  const card = document.createElement('div');
  const name = document.createElement('strong');
  name.textContent = baseName(path);
  card.append(name, `${kindOf(path)} · ${path}`);
  stage.replaceChildren(card);
  const details = $('details');
  details.replaceChildren();
  for (const [term, value] of [['Name', baseName(path)], ['Kind', kindOf(path)], ['Path', path]]) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    details.append(dt, dd);
  }
  renderFiles();
}

function renderFiles() {
  const list = $('files');
  list.replaceChildren(...state.files.map((path) => {
    const li = document.createElement('li');
    li.className = path === state.selected ? 'selected' : '';
    li.dataset.path = path;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = baseName(path);
    name.title = path;
    name.addEventListener('click', () => select(path));
    li.append(name,
      button('Open', () => bridge.invoke('open_media', { path })
        .then(() => say(`Opened ${baseName(path)}.`, 'ok'), fail(`Couldn't open ${baseName(path)}`))),
      button('Reveal', () => bridge.invoke('reveal_path', { path })
        .then(() => say(`Showed ${baseName(path)} in Files.`, 'ok'), fail(`Couldn't show ${baseName(path)}`))));
    return li;
  }));
  $('files-empty').hidden = state.files.length > 0;
}

async function addMedia() {
  try {
    const picked = await bridge.invoke('pick_media');
    if (picked.length === 0) return say('No media added.');
    for (const path of picked) if (!state.files.includes(path)) state.files.push(path);
    renderFiles();
    say(`Added ${picked.length} ${picked.length === 1 ? 'file' : 'files'}.`, 'ok');
  } catch (error) {
    fail('Couldn\u2019t add media')(error);
  }
}

async function chooseFolder() {
  try {
    const folder = await bridge.invoke('pick_folder');
    if (folder === null) return say('No folder chosen.');
    $('folder').textContent = folder;
    say(`Chose ${folder}.`, 'ok');
  } catch (error) {
    fail('Couldn\u2019t choose a folder')(error);
  }
}

function togglePane(id) {
  const pane = $(id);
  pane.hidden = !pane.hidden;
}

function onMenu(item) {
  switch (item) {
    case 'toggle-chat': return togglePane('chat');
    case 'toggle-inspector': return togglePane('inspector');
    case 'toggle-editor': return togglePane('editor');
    case 'new-video': return addMedia();
    case 'open-folder': return chooseFolder();
    case 'projects': return $('workspace').scrollIntoView();
    default: return undefined;
  }
}

function showFullscreen(on) {
  const badge = $('fullscreen');
  badge.textContent = on ? 'Fullscreen' : 'Windowed';
  badge.classList.toggle('on', on);
}

async function loadProject() {
  const res = await fetch('/api/project', { headers: { Authorization: `Bearer ${token}` } });
  if (!res.ok) throw new Error(res.status === 401 ? 'this page was opened without its token' : `status ${res.status}`);
  const project = await res.json();
  state.workspace = project.workspace;
  const name = baseName(project.workspace);
  $('workspace').textContent = project.workspace;
  $('project').textContent = name;
  $('exports').textContent = project.exports.length ? project.exports.join(', ') : 'none yet';
  await bridge.invoke('set_title', { title: `${name} — Tavlo` });
}

async function start() {
  $('add-media').addEventListener('click', addMedia);
  $('choose-folder').addEventListener('click', chooseFolder);
  $('reveal-workspace').addEventListener('click', () => {
    if (!state.workspace) return;
    bridge.invoke('reveal_path', { path: state.workspace })
      .then(() => say('Showed the workspace in Files.', 'ok'), fail('Couldn\u2019t show the workspace'));
  });
  $('help').addEventListener('click', () => {
    const docs = document.querySelector('meta[name="tavlo-docs"]').content;
    bridge.invoke('open_external', { url: docs })
      .then(() => say('Opened the documentation in your browser.', 'ok'), fail('Couldn\u2019t open the documentation'));
  });
  $('note-form').addEventListener('submit', (event) => {
    event.preventDefault();
    bridge.invoke('notify', { title: $('note-title').value, body: $('note-body').value })
      .then(() => say('Notification sent.', 'ok'), fail('Couldn\u2019t send the notification'));
  });
  renderFiles();

  const ready = Promise.allSettled([
    bridge.listen('tavlo://fullscreen', (e) => showFullscreen(e.payload === true)),
    bridge.listen('tavlo://menu', (e) => onMenu(e.payload)),
    watchUpdates(bridge),
    bridge.invoke('is_fullscreen').then(showFullscreen),
    bridge.version().then((v) => { $('version').textContent = `v${v}`; }),
  ]);
  try {
    await loadProject();
    say('The Tavlo server is running.', 'ok');
  } catch (error) {
    say(`The server did not answer: ${error.message}`, 'fail');
  }
  await ready;
  $('cover').classList.add('gone');
}

if (bridge) {
  start();
} else {
  say('Open the Studio from the Tavlo app: its native services are not available here.', 'fail');
  $('cover').classList.add('gone');
}
