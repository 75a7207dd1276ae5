// The client side of the plug-in app frame protocol, for app pages that run in the desktop
// page's sandboxed frames. An app page loads it by root path from the origin that serves it
// and makes one `new OrvelApp('<plug-in name>')`. The SDK hides the handshake: calls made
// before the page answered are queued, and state reads are served from a local copy.
//
// The frame's own origin is opaque ("null"), so messages are accepted only from the parent
// window, and only when they come from the desktop page's origin or from the origin that
// served this script; calls go to the origin of the accepted ack.
(function () {
  'use strict';

  var CALL_TIMEOUT_MS = 10000;
  var HELLO_EVERY_MS = 50;
  var DESKTOP_ORIGIN = 'app://localhost';

  // Page-wide: ids never collide between instances.
  var counter = 0;

  function scriptOrigin() {
    try {
      var src = document.currentScript && document.currentScript.src;
      return src ? new URL(src).origin : null;
    } catch (e) {
      return null;
    }
  }
  var OWN_ORIGIN = scriptOrigin();

  function acceptedOrigin(origin) {
    return origin === DESKTOP_ORIGIN || (OWN_ORIGIN !== null && OWN_ORIGIN !== 'null' && origin === OWN_ORIGIN);
  }

  function readFile(file) {
    if (file && typeof file.arrayBuffer === 'function') return file.arrayBuffer();
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        resolve(reader.result);
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsArrayBuffer(file);
    });
  }

  // The bytes of an upload are the SDK's own copies of the files: they move to the page
  // instead of being copied once more.
  function uploadBuffers(message) {
    var files = message.method === 'http.upload' && message.payload && message.payload.files;
    var list = [];
    if (!Array.isArray(files)) return list;
    for (var i = 0; i < files.length; i++) {
      var b = files[i] && files[i].buffer;
      if (b instanceof ArrayBuffer && list.indexOf(b) < 0) list.push(b);
    }
    return list;
  }

  // This document's own id, sent with the hello and every call: the page replies only to the
  // document the frame shows now, which it cannot tell from the frame's load events (the
  // document's own first load comes after its first calls).
  var DOCUMENT_ID = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);

  function OrvelApp(appId) {
    var self = this;
    this.appId = appId;
    this._listeners = {};
    this._ready = false;
    this._cache = null;
    this._queue = [];
    // Each instance its own pending calls: destroy() drops only its own.
    this._pending = {};
    this._parentOrigin = null;
    this._destroyed = false;
    this._readyPromise = new Promise(function (resolve) {
      self._resolveReady = resolve;
    });
    this._onMessage = function (event) {
      self._receive(event);
    };
    window.addEventListener('message', this._onMessage);
    this._hello();
    this._helloTimer = setInterval(function () {
      self._hello();
    }, HELLO_EVERY_MS);

    this.chat = {
      activateSession: function (sessionId) {
        return self._call('chat.activateSession', { sessionId: sessionId });
      },
    };
    this.http = {
      fetch: function (path, options) {
        var o = options || {};
        var body = o.body;
        var isForm = typeof FormData !== 'undefined' && body instanceof FormData;
        var isBlob = typeof Blob !== 'undefined' && body instanceof Blob;
        if (body !== undefined && body !== null && typeof body === 'object' && !isForm && !isBlob) body = JSON.stringify(body);
        return self._call('http.fetch', { path: path, options: { method: o.method, headers: o.headers, body: body } });
      },
      upload: function (path, files, fields) {
        var list = Array.isArray(files) ? files : files ? [files] : [];
        return Promise.all(
          list.map(function (entry) {
            var file = entry.file;
            return readFile(file).then(function (buffer) {
              return { fieldname: entry.fieldname || 'file', name: file.name, mime: file.type, buffer: buffer };
            });
          }),
        ).then(function (parts) {
          return self._call('http.upload', { path: path, files: parts, fields: fields || {} });
        });
      },
    };
    var scopeOf = function (opts) {
      return (opts && opts.scope) || '';
    };
    this.workspace = {
      write: function (path, content, opts) {
        return self._call('workspace.write', { path: path, content: content, scope: scopeOf(opts) });
      },
      read: function (path, opts) {
        return self._call('workspace.read', { path: path, scope: scopeOf(opts) });
      },
      list: function (path, opts) {
        return self._call('workspace.list', { path: path, scope: scopeOf(opts) });
      },
      delete: function (path, opts) {
        return self._call('workspace.delete', { path: path, scope: scopeOf(opts) });
      },
      readDir: function (path, opts) {
        return self._call('workspace.readDir', { path: path, files: (opts && opts.files) || [], scope: scopeOf(opts) });
      },
    };
    // Writes go to the local copy first; one the backend refuses comes back out of it, unless
    // the key was set again meanwhile.
    var writes = {};
    this.state = {
      set: function (key, value) {
        if (self._cache === null) self._cache = {};
        var had = Object.prototype.hasOwnProperty.call(self._cache, key);
        var before = self._cache[key];
        var write = (writes[key] || 0) + 1;
        writes[key] = write;
        self._cache[key] = value;
        return self._call('state.set', { key: key, value: value }).catch(function (err) {
          if (writes[key] === write && self._cache) {
            if (had) self._cache[key] = before;
            else delete self._cache[key];
          }
          throw err;
        });
      },
      get: function (key) {
        if (self._cache !== null) {
          return Promise.resolve(Object.prototype.hasOwnProperty.call(self._cache, key) ? self._cache[key] : null);
        }
        return self._call('state.get', { key: key }).then(function (r) {
          return r && typeof r === 'object' && 'value' in r ? r.value : r;
        });
      },
    };
    this.events = {
      emit: function (event, data) {
        return self._call('events.emit', { event: event, data: data });
      },
      on: function (event, callback) {
        (self._listeners[event] = self._listeners[event] || []).push(callback);
      },
      off: function (event, callback) {
        var list = self._listeners[event];
        if (list) {
          self._listeners[event] = list.filter(function (cb) {
            return cb !== callback;
          });
        }
      },
    };
    var bannerActions = [];
    this._bannerActions = bannerActions;
    this.ui = {
      toast: function (message, type, duration) {
        return self._call('ui.toast', { message: message, type: type || 'info', duration: duration });
      },
      banner: function (opts) {
        var o = opts || {};
        return self._call('ui.banner', {
          title: o.title,
          subtitle: o.subtitle,
          description: o.description,
          severity: o.severity,
          sound: o.sound,
          duration: o.duration,
          actions: o.actions,
        });
      },
      setBadge: function (count) {
        return self._call('ui.setBadge', { count: count });
      },
      onBannerAction: function (callback) {
        bannerActions.push(callback);
      },
    };
  }

  OrvelApp.prototype._hello = function () {
    if (this._ready || this._destroyed) return;
    // Only the name goes out to whoever the parent is: the target origin is not known yet.
    window.parent.postMessage({ type: 'orvel-app:hello', appId: this.appId, docId: DOCUMENT_ID }, '*');
  };

  // A call tells the page how much of its wait is left, so that nothing is done for it once
  // the app has given up (a consent dialog still open then closes as refused).
  OrvelApp.prototype._send = function (message, startedAt) {
    message.timeoutMs = Math.max(1, CALL_TIMEOUT_MS - (Date.now() - startedAt));
    message.docId = DOCUMENT_ID;
    window.parent.postMessage(message, this._parentOrigin, uploadBuffers(message));
  };

  OrvelApp.prototype._receive = function (event) {
    if (this._destroyed || event.source !== window.parent || !event.data) return;
    if (!acceptedOrigin(event.origin)) return;
    if (this._parentOrigin !== null && event.origin !== this._parentOrigin) return;
    var data = event.data;
    if (data.type === 'orvel-app:ack') {
      if (this._ready || data.appId !== this.appId) return;
      this._ready = true;
      this._parentOrigin = event.origin;
      clearInterval(this._helloTimer);
      var snapshot = data.snapshot && typeof data.snapshot === 'object' ? data.snapshot : {};
      var business = snapshot.business && typeof snapshot.business === 'object' ? snapshot.business : {};
      var cache = {};
      var k;
      for (k in business) if (Object.prototype.hasOwnProperty.call(business, k)) cache[k] = business[k];
      // Values set before the ack win over the snapshot.
      if (this._cache) for (k in this._cache) if (Object.prototype.hasOwnProperty.call(this._cache, k)) cache[k] = this._cache[k];
      this._cache = cache;
      var queued = this._queue;
      this._queue = [];
      for (var i = 0; i < queued.length; i++) this._send(queued[i].message, queued[i].startedAt);
      this._resolveReady(snapshot);
      return;
    }
    if (data.type === 'orvel-app-reply') {
      var entry = this._pending[data.id];
      if (!entry) return;
      delete this._pending[data.id];
      if (data.error !== undefined) entry.reject(new Error(data.error));
      else entry.resolve(data.result);
      return;
    }
    if (data.type === 'orvel-app-waiting') {
      var waiting = this._pending[data.id];
      if (waiting) waiting.waiting(data.waiting === true);
      return;
    }
    if (data.type === 'orvel-app-event') {
      if (data.action === 'ui:banner-action') {
        var actions = this._bannerActions.slice();
        for (var a = 0; a < actions.length; a++) actions[a](data.data);
        return;
      }
      if (data.event) {
        var list = (this._listeners[data.event] || []).slice();
        for (var j = 0; j < list.length; j++) list[j](data.payload);
      }
    }
  };

  OrvelApp.prototype._call = function (method, payload) {
    var self = this;
    counter += 1;
    var id = 'sdk-' + counter;
    return new Promise(function (resolve, reject) {
      var timer = 0;
      // The limit runs from the call on, except while the page waits for the member (a
      // consent dialog): then it stops, and it starts anew once they have answered.
      var limit = function () {
        clearTimeout(timer);
        timer = setTimeout(function () {
          if (!self._pending[id]) return;
          delete self._pending[id];
          reject(new Error('SDK call "' + method + '" timed out (10s)'));
        }, CALL_TIMEOUT_MS);
      };
      limit();
      var startedAt = Date.now();
      self._pending[id] = {
        resolve: function (v) {
          clearTimeout(timer);
          resolve(v);
        },
        reject: function (e) {
          clearTimeout(timer);
          reject(e);
        },
        waiting: function (held) {
          if (held) clearTimeout(timer);
          else limit();
        },
      };
      var message = { type: 'orvel-app', appId: self.appId, method: method, id: id, payload: payload };
      if (self._ready) self._send(message, startedAt);
      else self._queue.push({ message: message, startedAt: startedAt });
    });
  };

  OrvelApp.prototype.ready = function () {
    return this._readyPromise;
  };

  OrvelApp.prototype.getUserId = function () {
    return this._call('member.getId', {}).then(function (r) {
      return r && r.memberId;
    });
  };

  OrvelApp.prototype.share = function (opts) {
    var o = opts || {};
    return this._call('share', { text: o.text, content: o.content });
  };

  OrvelApp.prototype.destroy = function () {
    this._destroyed = true;
    window.removeEventListener('message', this._onMessage);
    clearInterval(this._helloTimer);
    this._pending = {};
    this._listeners = {};
    this._queue = [];
  };

  window.OrvelApp = OrvelApp;
})();
