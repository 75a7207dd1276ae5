// A streaming reader of multipart/form-data bodies: parts are handed over as they arrive, so an
// upload of many large files never sits in memory. Backpressure comes from awaiting each sink
// write before the next chunk of the request is read.

const MAX_HEADER_BYTES = 16 * 1024;

function httpError(status, message) {
  return Object.assign(new Error(message), { status });
}

function boundaryOf(contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(String(contentType || ''));
  if (!/^multipart\/form-data/i.test(String(contentType || '')) || !m) return null;
  return m[1] || m[2];
}

// Browsers escape only the quote, CR and LF of a file name in the part header (as %22, %0D and
// %0A); any other "%" is the name's own.
function unescapeFormName(text) {
  return text.replace(/%(22|0D|0A)/gi, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

// {name, filename} of a part's Content-Disposition; filename is null for a plain field.
// `filename*` (RFC 5987) wins over `filename`.
function parseDisposition(value) {
  const out = { name: null, filename: null };
  const re = /;\s*([a-z*]+)=(?:"((?:[^"\\]|\\.)*)"|([^;]*))/gi;
  let m;
  let extended = null;
  while ((m = re.exec(value))) {
    const key = m[1].toLowerCase();
    const raw = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
    if (key === 'name') out.name = unescapeFormName(raw);
    else if (key === 'filename') out.filename = unescapeFormName(raw);
    else if (key === 'filename*') {
      const ext = /^([\w-]+)'[^']*'(.*)$/.exec(raw);
      if (ext) {
        try {
          extended = decodeURIComponent(ext[2]);
        } catch {
          // An undecodable extended name: keep the plain one.
        }
      }
    }
  }
  if (extended !== null) out.filename = extended;
  return out;
}

function parseHeaders(text) {
  const headers = {};
  for (const line of text.split('\r\n')) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  return headers;
}

// Reads the request body. `onPart({name, filename, headers})` is awaited at the start of every
// part and returns a sink {write(buf) -> Promise, end() -> Promise} or null to read a field's
// value into a string; fields end in `onField(name, value)`. Throws with status 400 on a
// malformed body.
async function readMultipart(req, { onPart, onField, maxFieldBytes = 64 * 1024 }) {
  const boundary = boundaryOf(req.headers['content-type']);
  if (!boundary) throw httpError(400, 'expected a multipart/form-data body');
  const delimiter = Buffer.from('\r\n--' + boundary);
  let buf = Buffer.from('\r\n');
  let state = 'preamble';
  let part = null;
  let sink = null;
  let field = null;

  const startPart = async (headerText) => {
    const headers = parseHeaders(headerText);
    const disp = parseDisposition(headers['content-disposition'] || '');
    if (!disp.name) throw httpError(400, 'a part without a name');
    part = { name: disp.name, filename: disp.filename, headers };
    sink = await onPart(part);
    field = sink ? null : [];
  };
  const data = async (chunk) => {
    if (chunk.length === 0) return;
    if (sink) return sink.write(chunk);
    field.push(chunk);
    if (field.reduce((n, c) => n + c.length, 0) > maxFieldBytes) throw httpError(400, 'form field too large');
  };
  const endPart = async () => {
    if (sink) await sink.end();
    else if (part) await onField(part.name, Buffer.concat(field).toString('utf8'));
    part = null;
    sink = null;
    field = null;
  };

  const step = async () => {
    for (;;) {
      if (state === 'preamble' || state === 'body') {
        const at = buf.indexOf(delimiter);
        if (at < 0) {
          const keep = delimiter.length - 1;
          if (state === 'body' && buf.length > keep) await data(buf.subarray(0, buf.length - keep));
          if (buf.length > keep) buf = buf.subarray(buf.length - keep);
          return;
        }
        if (state === 'body') {
          await data(buf.subarray(0, at));
          await endPart();
        }
        buf = buf.subarray(at + delimiter.length);
        state = 'after';
      } else if (state === 'after') {
        if (buf.length < 2) return;
        const two = buf.subarray(0, 2).toString('latin1');
        if (two === '--') {
          state = 'done';
          return;
        }
        if (two !== '\r\n') throw httpError(400, 'malformed multipart delimiter');
        buf = buf.subarray(2);
        state = 'headers';
      } else if (state === 'headers') {
        const at = buf.indexOf('\r\n\r\n');
        if (at < 0) {
          if (buf.length > MAX_HEADER_BYTES) throw httpError(400, 'part headers too large');
          return;
        }
        await startPart(buf.subarray(0, at).toString('utf8'));
        buf = buf.subarray(at + 4);
        state = 'body';
      } else {
        return;
      }
    }
  };

  for await (const chunk of req) {
    if (state === 'done') continue;
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    await step();
  }
  if (state !== 'done') throw httpError(400, 'multipart body cut short');
}

export { readMultipart, parseDisposition };
