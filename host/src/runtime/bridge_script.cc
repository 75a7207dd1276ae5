#include "runtime/bridge_script.h"

#include <nlohmann/json.hpp>

namespace orvel {
namespace {

// The bridge: window.__HOST_INTERNALS__ = { invoke, transformCallback, unregisterCallback,
// runCallback }, frozen, in the top-level document only.
//
// Wire format of a call (the ipc door, runtime/ipc_scheme_handler.cc, is the other side):
//
//   invoke(cmd, args) with only JSON values in args
//     POST ipc://localhost/<cmd>            body: JSON.stringify(args)
//
//   invoke(cmd, args) where exactly one top-level value of args is a Uint8Array, another
//   typed array, a DataView or an ArrayBuffer (a byte argument, say `data`)
//     POST ipc://localhost/<cmd>?bytes=data&args=<encodeURIComponent(JSON of the others)>
//     body: the raw bytes
//   The host sees them as CommandRequest::bytes with bytes_arg "data". More than one byte
//   argument in one call is refused (TypeError). Bytes are never turned into JSON arrays of
//   numbers or base64: the body moves megabytes at the engine's copy speed.
//
//   Answers: 200 application/json -> the parsed value (empty body -> null);
//            200 application/octet-stream -> a Uint8Array of the body, read into one buffer
//              of its Content-Length (CommandResponder::resolve_bytes on the host);
//            anything else -> the promise rejects with the body text (the refusal or error).
//
// Callbacks and channels: transformCallback(fn, once) registers fn under a random id (never
// 0) and returns the id; the host calls it by running runCallback(id, value) in the top-level
// document; unregisterCallback(id) forgets it. A core.Channel (core API script) is one such
// callback: it serialises as the text "__CHANNEL__:<id>" when the arguments are sent, and the
// host (runtime/channel.h) delivers { index, message } for each message and { index, end: true }
// when it closes the channel; the channel hands messages to onmessage in index order.
//
// The page key: every call carries the key of the document it comes from in the
// Orvel-Page-Key header, and the ipc door refuses a call without the key of the window's
// current top-level document. A frame of the page's own origin (a blob: or srcdoc frame without
// sandbox) sends the same Origin header as the top document, so the origin alone cannot tell
// them apart; the key can, because only this closure holds it. It lives in the arrow function
// that wraps the bridge and nowhere else: not on window, not in the text of a function the page
// can print (Function.prototype.toString shows invoke, not its enclosing function), not in an
// address (the resource timing entries show those). The fetch options and their headers are
// objects without prototype, so that no getter a page puts on Object.prototype is asked for
// one of their fields with them as `this`.
//
// The bridge keeps its own references to fetch, JSON and the other built-ins it uses, taken
// before any page script runs, so that a page replacing them does not change how host calls
// travel. Callbacks live in an object without prototype, so that no page-side change to the
// built-in prototypes sees who is called.
constexpr std::string_view kBridgeHead = R"js((() => {
  'use strict';
  const pageKey = )js";

constexpr std::string_view kBridgeBody = R"js(;
  if (window.__HOST_INTERNALS__) return;
  const send = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const keys = Object.keys;
  const isView = ArrayBuffer.isView;
  const random = crypto.getRandomValues.bind(crypto);
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const getReader = ReadableStream.prototype.getReader;
  const readPiece = ReadableStreamDefaultReader.prototype.read;
  const isLength = Number.isSafeInteger;
  const larger = Math.max;

  const isBytes = (v) => v instanceof Buffer || isView(v);

  // The host answers in pieces of under 4 KiB; the engine's own arrayBuffer() joins that many
  // pieces at several times the cost of copying each one once into a buffer of the announced
  // length. A body longer than announced still arrives whole.
  async function readBytes(response) {
    const announced = response.headers.get('content-length');
    const length = announced === null ? NaN : Number(announced);
    if (!response.body || !isLength(length) || length < 0) {
      return new Bytes(await response.arrayBuffer());
    }
    const reader = getReader.call(response.body);
    let out = new Bytes(length);
    let used = 0;
    for (;;) {
      const { done, value } = await readPiece.call(reader);
      if (done) break;
      if (used + value.length > out.length) {
        const grown = new Bytes(larger(out.length * 2, used + value.length));
        grown.set(out.subarray(0, used));
        out = grown;
      }
      out.set(value, used);
      used += value.length;
    }
    return used === out.length ? out : out.slice(0, used);
  }

  async function invoke(cmd, args = {}) {
    if (args === undefined || args === null) args = {};
    let url = 'ipc://localhost/' + encode(String(cmd));
    let body;
    const names = typeof args === 'object' && !isBytes(args) ? keys(args) : [];
    const byteNames = names.filter((k) => isBytes(args[k]));
    if (byteNames.length > 1) {
      throw new TypeError('invoke ' + cmd + ': at most one byte argument per call');
    }
    if (byteNames.length === 1) {
      const name = byteNames[0];
      const rest = {};
      for (const k of names) if (k !== name) rest[k] = args[k];
      url += '?bytes=' + encode(name) + '&args=' + encode(stringify(rest));
      const v = args[name];
      body = v instanceof Buffer ? v : new Bytes(v.buffer, v.byteOffset, v.byteLength);
    } else {
      body = stringify(args);
    }
    const response = await send(url, {
      __proto__: null,
      method: 'POST',
      body,
      cache: 'no-store',
      headers: { __proto__: null, [keyHeader]: pageKey },
    });
    if (!response.ok) throw await response.text();
    const type = response.headers.get('content-type') || '';
    if (type.startsWith('application/octet-stream')) {
      return readBytes(response);
    }
    const text = await response.text();
    return text === '' ? null : parse(text);
  }

  const callbacks = Object.create(null);
  const ids = new Uint32Array(1);

  function transformCallback(callback, once = false) {
    if (typeof callback !== 'function') throw new TypeError('transformCallback needs a function');
    let id;
    do {
      random(ids);
      id = ids[0];
    } while (id === 0 || callbacks[id] !== undefined);
    callbacks[id] = once
      ? (value) => {
          delete callbacks[id];
          callback(value);
        }
      : callback;
    return id;
  }

  function unregisterCallback(id) {
    delete callbacks[id];
  }

  function runCallback(id, value) {
    const callback = callbacks[id];
    if (typeof callback === 'function') callback(value);
  }

  Object.defineProperty(window, '__HOST_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view page_key) {
  std::string script(kBridgeHead);
  script += nlohmann::json(std::string(page_key)).dump();
  script += ";\n  const keyHeader = ";
  script += nlohmann::json(kPageKeyHeader).dump();
  script += kBridgeBody;
  return script;
}

}  // namespace orvel
