// A recording stand-in for the desktop host's page globals, injected before any page script
// runs (page.addInitScript), for the front end's desktop-only paths in Chromium. The store
// files survive reloads (they are kept in the page's session storage), every call is recorded
// in window.__hostLog, and the "protected" form of a secret is a reversible scramble that
// never contains the clear text.
//
// Options: {secrets: false} makes secret_protect and secret_unprotect fail (no vault);
// {store: {file: {key: value}}} seeds the store files.

function fakeHostScript(options = {}) {
  const opts = { secrets: true, store: null, ...options };
  // Runs in the page, before its scripts.
  function install(o) {
    const KEY = '__fake_host_store';
    if (o.store && !sessionStorage.getItem(KEY + ':seeded')) {
      sessionStorage.setItem(KEY, JSON.stringify(o.store));
      sessionStorage.setItem(KEY + ':seeded', '1');
    }
    const files = () => JSON.parse(sessionStorage.getItem(KEY) || '{}');
    const log = (window.__hostLog = []);
    const seal = (t) => 'sealed:' + btoa(unescape(encodeURIComponent(t))).split('').reverse().join('');
    const unseal = (s) => decodeURIComponent(escape(atob(s.slice(7).split('').reverse().join(''))));
    window.__HOST_INTERNALS__ = {
      invoke: async (cmd, args = {}) => {
        log.push(['invoke', cmd, args]);
        if (cmd === 'secret_protect' || cmd === 'secret_unprotect') {
          if (!o.secrets) throw 'secret service unavailable';
          return cmd === 'secret_protect' ? seal(args.text) : unseal(args.sealed);
        }
        throw `Command ${cmd} not found`;
      },
    };
    window.__HOST__ = {
      store: {
        load: async (file) => {
          log.push(['store.load', file]);
          let data = { ...(files()[file] || {}) };
          return {
            get: async (k) => (log.push(['store.get', k]), data[k]),
            set: async (k, v) => {
              log.push(['store.set', k, v]);
              data[k] = JSON.parse(JSON.stringify(v));
            },
            delete: async (k) => {
              log.push(['store.delete', k]);
              const had = k in data;
              delete data[k];
              return had;
            },
            save: async () => {
              log.push(['store.save', file]);
              const all = files();
              all[file] = data;
              sessionStorage.setItem(KEY, JSON.stringify(all));
            },
          };
        },
      },
      notification: {
        sendNotification: (o) => {
          log.push(['notification.sendNotification', o]);
        },
      },
    };
  }
  return { content: `(${install})(${JSON.stringify(opts)});` };
}

// The saved store files as the host would have written them.
function hostFiles(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('__fake_host_store') || '{}'));
}

export { fakeHostScript, hostFiles };
