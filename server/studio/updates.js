// Updates in the Studio: a banner with the new version and its notes ("tavlo://update"), an
// install button (update_install) with a progress bar ("tavlo://update-progress"), and the
// failure text. Announced results without an update (a check the user asked for) are shown too.
const $ = (id) => document.getElementById(id);

const MB = 1024 * 1024;
const size = (bytes) => (bytes >= MB ? `${(bytes / MB).toFixed(1)} MB` : `${Math.ceil(bytes / 1024)} KB`);
const textOf = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

export function watchUpdates(bridge) {
  const banner = $('update');
  const title = $('update-title');
  const notes = $('update-notes');
  const install = $('update-install');
  const later = $('update-later');
  const bar = $('update-progress');
  const line = $('update-line');
  let installing = false;

  const show = (kind) => {
    banner.hidden = false;
    banner.className = `update ${kind}`;
  };
  const say = (text, kind = '') => {
    line.textContent = text;
    line.className = `update-line ${kind}`;
  };

  function onInfo(info) {
    if (installing) return;
    if (info.status === 'available') {
      title.textContent = `Tavlo ${info.version} is available`;
      notes.textContent = info.notes ?? '';
      notes.hidden = !info.notes;
      install.hidden = false;
      install.disabled = false;
      install.textContent = 'Install and restart';
      later.textContent = 'Later';
      bar.hidden = true;
      say(`You have ${info.current}.`);
      show('available');
    } else if (info.status === 'current') {
      title.textContent = 'Tavlo is up to date';
      notes.hidden = true;
      install.hidden = true;
      bar.hidden = true;
      later.textContent = 'Close';
      say(`You have the newest version, ${info.current}.`);
      show('current');
    } else {
      title.textContent = 'Couldn\u2019t check for updates';
      notes.hidden = true;
      install.hidden = true;
      bar.hidden = true;
      later.textContent = 'Close';
      say(info.error ?? 'The check failed.', 'fail');
      show('failed');
    }
  }

  function onProgress(p) {
    if (!installing) return;
    bar.hidden = false;
    if (p.done) {
      bar.removeAttribute('value');
      say('Downloaded. Checking the signature and installing\u2026');
      return;
    }
    if (p.total === null) {
      // No announced size: an indeterminate bar.
      bar.removeAttribute('value');
      say(`Downloading\u2026 ${size(p.downloaded)}`);
    } else {
      bar.max = p.total;
      bar.value = p.downloaded;
      say(`Downloading\u2026 ${size(p.downloaded)} of ${size(p.total)}`);
    }
  }

  install.addEventListener('click', () => {
    installing = true;
    install.disabled = true;
    install.textContent = 'Installing\u2026';
    later.hidden = true;
    bar.hidden = false;
    bar.removeAttribute('value');
    say('Starting the download\u2026');
    // Resolves never on success: the application restarts into the new version.
    bridge.invoke('update_install').catch((error) => {
      installing = false;
      install.disabled = false;
      install.textContent = 'Try again';
      later.hidden = false;
      bar.hidden = true;
      say(textOf(error), 'fail');
      show('available failed');
    });
  });
  later.addEventListener('click', () => { banner.hidden = true; });

  return Promise.allSettled([
    bridge.listen('tavlo://update', (e) => onInfo(e.payload)),
    bridge.listen('tavlo://update-progress', (e) => onProgress(e.payload)),
  ]);
}
