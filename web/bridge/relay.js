// The shell's side of the command bridge inside the page, in an isolated script world of the top
// frame only. It alone can post to the shell's message handler; it relays the page's calls and
// adds its own document address, which the page cannot change, so the shell can check the caller.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tavlo;
  const subscribed = new Set();

  const answer = (id, r) => {
    document.dispatchEvent(new CustomEvent('tavlo:reply', {
      detail: JSON.stringify({ id, ok: !!r.ok, value: r.value === undefined ? null : r.value }),
    }));
  };

  document.addEventListener('tavlo:call', (e) => {
    let req;
    try { req = JSON.parse(String(e.detail)); } catch { return; }
    if (!req || typeof req !== 'object') return;
    const id = req.id;
    const cmd = String(req.cmd);
    const args = req.args && typeof req.args === 'object' ? req.args : {};
    let message;
    try {
      message = JSON.stringify({ cmd, args, href: location.href });
    } catch (err) {
      answer(id, { ok: false, value: 'the arguments are not JSON: ' + err.message });
      return;
    }
    handler.postMessage(message).then((text) => {
      const r = JSON.parse(text);
      if (r.ok && cmd === 'core:event:listen') subscribed.add(String(args.event));
      answer(id, r);
    }, (err) => answer(id, { ok: false, value: String((err && err.message) || err) }));
  }, true);

  // Called by the shell (in this world) with the event and its payload as arguments.
  globalThis.__tavloDeliver = (event, payload) => {
    if (!subscribed.has(event)) return false;
    document.dispatchEvent(new CustomEvent('tavlo:event', {
      detail: JSON.stringify({ event, payload: JSON.parse(payload) }),
    }));
    return true;
  };
})();
