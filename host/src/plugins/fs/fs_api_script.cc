#include "plugins/fs/fs_api_script.h"

namespace orvel {

// window.__HOST__.fs. Every path is an absolute path (or a file: URL) as a string; nothing
// is expanded on the way.
//   readDir(path)                  -> [{ name, isDirectory, isFile, isSymlink, size, mtime }]
//                                     (the kinds the entry's own, size and mtime (a Date or
//                                     null) as stat gives them; both absent when the entry
//                                     cannot be looked at)
//   readFile(path)                 -> Uint8Array (the raw response body)
//   writeFile(path, data, options) -> the written file's information, as stat gives it
//                                     (null when it could not be read after the write);
//                                     data a Uint8Array (or another typed array, a DataView,
//                                     an ArrayBuffer), sent as the raw request body;
//                                     options { append, create, createNew, mode };
//                                     with `createNew` a file that exists is refused
//   downloadGroup()                -> { rid, close() }: downloadFile calls given it as
//                                     `group` stop when it is closed, and write nothing more
//   downloadFile(path, url, { headers, group }) -> { status, size, sha256, info }: the body of a
//                                     2xx answer from the backend (as for download below),
//                                     written as writeFile with `createNew` writes it (a file
//                                     that exists is refused), with its SHA-256 and the
//                                     written file's information; a body over 1 MiB is written
//                                     beside the file as it arrives and takes its name once
//                                     whole, if nothing is there by then; another answer
//                                     writes nothing and gives its status with size 0 and no
//                                     sha256
//   downloadFiles([{ path, url }], { headers, group }) -> one answer per file, in order, as
//                                     downloadFile gives it, or { error } for a file whose
//                                     download or write failed; the same headers for all.
//                                     An address off the backend refuses the whole call
//   stat(path)                     -> { isFile, isDirectory, isSymlink, size, mtime, atime,
//                                       birthtime (Date or null), readonly, mode, ... }
//   exists(path)                   -> boolean
//   mkdir(path, { recursive })     -> undefined
//   remove(path, { recursive })    -> undefined
//   watch(path, callback, { recursive, delayMs, withInfo }) -> a function that stops the
//                                     watch; the callback gets { type, paths, attrs } per
//                                     change report, with `withInfo` also `info`: beside each
//                                     path what stat gives for it as the change is reported,
//                                     or null when it is gone or out of reach
//   open(path, { write, append, truncate, create, createNew, mode, replace }) -> a file
//                                     handle with write(data, { last }) -> bytes written, and
//                                     close(). The last piece closes the handle. With
//                                     `replace` the pieces are written beside the file, which
//                                     takes the new content with the last piece only: a handle
//                                     closed before (or a program stopped) leaves it as it was;
//                                     download(url, { headers }) -> { status, size, sha256 }
//                                     appends the body of a 2xx answer from the backend (an
//                                     address under its root URL, redirects not followed)
//                                     as it arrives, with its SHA-256 (hex); another answer
//                                     writes nothing and gives its status; a network or
//                                     write failure rejects. Nothing else reaches the file
//                                     while a download writes into it
std::string_view fs_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.fs) return;
  const { invoke, Channel } = host.core;
  const isView = ArrayBuffer.isView;

  const pathArg = (path) => (path instanceof URL ? path.href : path);
  const bytesArg = (data, fn) => {
    if (data instanceof ArrayBuffer || isView(data)) return data;
    throw new TypeError('fs.' + fn + ': the data must be a Uint8Array or an ArrayBuffer');
  };
  const date = (ms) => (typeof ms === 'number' ? new Date(ms) : null);

  const fileInfo = (info) =>
    info && { ...info, mtime: date(info.mtime), atime: date(info.atime), birthtime: date(info.birthtime) };
  async function readDir(path) {
    const list = await invoke('fs.readDir', { path: pathArg(path) });
    if (Array.isArray(list)) for (const e of list) if (e && 'mtime' in e) e.mtime = date(e.mtime);
    return list;
  }

  const readFile = (path) => invoke('fs.readFile', { path: pathArg(path) });
  async function writeFile(path, data, options = {}) {
    return fileInfo(await invoke('fs.writeFile', { path: pathArg(path), options, data: bytesArg(data, 'writeFile') }));
  }
  async function downloadFile(path, url, options = {}) {
    const headers = (options && options.headers) || {};
    const args = { path: pathArg(path), url: String(url), headers };
    if (options && options.group) args.group = options.group.rid;
    const answer = await invoke('fs.downloadFile', args);
    return answer && 'info' in answer ? { ...answer, info: fileInfo(answer.info) } : answer;
  }
  async function downloadFiles(list, options = {}) {
    const headers = (options && options.headers) || {};
    const files = Array.from(list, (f) => ({ path: pathArg(f.path), url: String(f.url) }));
    const args = { files, headers };
    if (options && options.group) args.group = options.group.rid;
    const answers = await invoke('fs.downloadFile', args);
    return answers.map((a) => (a && 'info' in a ? { ...a, info: fileInfo(a.info) } : a));
  }
  async function downloadGroup() {
    const rid = await invoke('fs.downloadGroup', {});
    let closed = false;
    return Object.freeze({
      rid,
      close() {
        if (closed) return Promise.resolve();
        closed = true;
        return invoke('resources.close', { rid });
      },
    });
  }
  async function stat(path) {
    return fileInfo(await invoke('fs.stat', { path: pathArg(path) }));
  }
  const exists = (path) => invoke('fs.exists', { path: pathArg(path) });
  async function mkdir(path, options = {}) {
    await invoke('fs.mkdir', { path: pathArg(path), options });
  }
  async function remove(path, options = {}) {
    await invoke('fs.remove', { path: pathArg(path), options });
  }

  async function watch(path, callback, options = {}) {
    if (typeof callback !== 'function') throw new TypeError('fs.watch: the callback must be a function');
    const onEvent = new Channel();
    onEvent.onmessage = (event) => {
      if (event && Array.isArray(event.info)) event.info = event.info.map(fileInfo);
      callback(event);
    };
    const rid = await invoke('fs.watch', {
      path: pathArg(path),
      options: { recursive: options.recursive === true, delayMs: options.delayMs, withInfo: options.withInfo === true },
      onEvent,
    });
    let stopped = false;
    return () => {
      if (stopped) return Promise.resolve();
      stopped = true;
      return invoke('resources.close', { rid });
    };
  }

  class FileHandle {
    #rid;
    #closed = false;
    constructor(rid) {
      this.#rid = rid;
    }
    get rid() {
      return this.#rid;
    }
    write(data, options = {}) {
      const bytes = bytesArg(data, 'write');
      if (options && options.last === true) {
        this.#closed = true;
        return invoke('fs.write', { rid: this.#rid, data: bytes, options: { last: true } });
      }
      return invoke('fs.write', { rid: this.#rid, data: bytes });
    }
    download(url, options = {}) {
      const headers = (options && options.headers) || {};
      return invoke('fs.download', { rid: this.#rid, url: String(url), headers });
    }
    async close() {
      if (this.#closed) return;
      this.#closed = true;
      await invoke('resources.close', { rid: this.#rid });
    }
  }

  async function open(path, options = {}) {
    return new FileHandle(await invoke('fs.open', { path: pathArg(path), options }));
  }

  Object.defineProperty(host, 'fs', {
    value: Object.freeze({ readDir, readFile, writeFile, downloadGroup, downloadFile, downloadFiles, stat, exists, mkdir, remove, watch, open }),
    enumerable: true,
  });
})();
)js";
}

}  // namespace orvel
