// The page-side API of the desktop bridge, injected into the top frame of
// the page's own script world before any of its scripts run. Calls leave
// through a DOM event that the isolated-world script (ipc_world.js) hands to
// the host; replies, events and channel messages come back through
// window.__VELKOR_INTERNALS__.
(function () {
  'use strict';
  if (window.__VELKOR__) return;

  // Ids start at a random point so that a reply meant for a page that has
  // since been reloaded cannot settle a call of the new page.
  var nextId = 1 + Math.floor(Math.random() * 0x10000000000);
  var pending = new Map();   // call id -> {resolve, reject}
  var channels = new Map();  // channel id -> Channel
  var listeners = new Map(); // event name -> Map(listener id -> handler)

  function post(message) {
    document.dispatchEvent(new CustomEvent('velkor:ipc', { detail: JSON.stringify(message) }));
  }

  function Channel(onmessage) {
    this.id = nextId++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        // The arguments travel as their own JSON text (see AppCore::on_message).
        post({ id: id, cmd: String(command), args: JSON.stringify(args === undefined ? {} : args) });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(function unlisten() {
      var forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    });
  }

  function once(event, handler) {
    var unlisten = null;
    var done = false;
    var promise = listen(event, function (e) {
      if (done) return;
      done = true;
      if (unlisten) unlisten();
      handler(e);
    });
    promise.then(function (u) { unlisten = u; if (done) u(); });
    return promise;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  var internals = {
    reply: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event: function (name, payload) {
      var forEvent = listeners.get(name);
      if (!forEvent) return;
      Array.from(forEvent.entries()).forEach(function (entry) {
        try {
          entry[1]({ event: name, id: entry[0], payload: payload });
        } catch (e) {
          console.error(e);
        }
      });
    },
    channel: function (id, message) {
      var channel = channels.get(id);
      if (channel) channel.onmessage(message);
    }
  };

  Object.defineProperty(window, '__VELKOR_INTERNALS__', { value: Object.freeze(internals) });
  Object.defineProperty(window, '__VELKOR__', {
    value: Object.freeze({ invoke: invoke, listen: listen, once: once, emit: emit, Channel: Channel })
  });
})();
