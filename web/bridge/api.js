// The pages' side of the command bridge, in the page's own world: a frozen `tavlo` object.
// Calls and answers travel as DOM events to the bridge's isolated world, which alone can reach
// the shell; nothing here is trusted by the shell.
(() => {
  'use strict';
  const doc = document;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const Event_ = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Promise_ = Promise;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;

  doc.addEventListener('tavlo:reply', (e) => {
    let r;
    try { r = parse(String(e.detail)); } catch { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.value);
  }, true);

  doc.addEventListener('tavlo:event', (e) => {
    let m;
    try { m = parse(String(e.detail)); } catch { return; }
    const set = handlers.get(m.event);
    if (!set) return;
    for (const h of [...set.values()]) {
      try { h({ event: m.event, payload: m.payload }); } catch (err) { setTimeout(() => { throw err; }); }
    }
  }, true);

  const invoke = (cmd, args = {}) => new Promise_((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    dispatch.call(doc, new Event_('tavlo:call', { detail: stringify({ id, cmd: String(cmd), args }) }));
  });

  // Subscribes handler to event; resolves with a function that unsubscribes it.
  const listen = async (event, handler) => {
    event = String(event);
    await invoke('core:event:listen', { event });
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Map()));
    const key = next++;
    set.set(key, handler);
    return () => {
      set.delete(key);
      return invoke('core:event:unlisten', { event }).catch(() => {});
    };
  };

  const emit = (event, payload = null) => invoke('core:event:emit', { event: String(event), payload });
  const version = () => invoke('core:app:version');

  Object.defineProperty(window, 'tavlo', {
    value: Object.freeze({ invoke, listen, emit, version }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
