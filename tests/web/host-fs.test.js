// The host file helpers in Chromium: the path table, the wrappers over a recording stand-in
// for window.__HOST__.fs (what is called, in which order, and what a failure gives), and the
// neutral answers of a plain browser page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank } from './lib/client-page.js';

test('host file helpers', async (t) => {
  const { backend, page } = await setup(t);
  await openBlank(page, backend);

  await t.test('path functions', async () => {
    const cases = [
      ['normalizePath', ['C:\\Users\\me\\a.txt'], 'C:/Users/me/a.txt'],
      ['normalizePath', [''], ''],
      ['normalizePath', [undefined], ''],
      ['normalizePath', [null], ''],
      ['joinPath', ['C:\\Users\\me\\', '\\docs', 'a.txt'], 'C:/Users/me/docs/a.txt'],
      ['joinPath', ['/home/me/sync/', 'sub//deep', 'x.md'], '/home/me/sync/sub/deep/x.md'],
      ['getDirname', ['/a/b/c.txt'], '/a/b'],
      ['getDirname', ['c.txt'], '.'],
      ['getDirname', ['/c.txt'], '.'],
      ['getDirname', ['C:\\x\\y.md'], 'C:/x'],
      ['getRelativePath', ['D:\\sync\\x\\y.md', 'D:/sync'], 'x/y.md'],
      ['getRelativePath', ['/home/me/sync/a.txt', '/home/me/sync/'], 'a.txt'],
      ['getRelativePath', ['/home/me/sync', '/home/me/sync'], null],
      ['getRelativePath', ['/home/me/sync/', '/home/me/sync'], null],
      ['getRelativePath', ['/home/me/other/a.txt', '/home/me/sync'], null],
      // A folder boundary is required: a sibling whose name starts with the base is outside.
      ['getRelativePath', ['/sync2/x', '/sync'], null],
      ['getRelativePath', ['/syncx', '/sync'], null],
      ['getRelativePath', ['/sync/x', ''], null],
      ['getRelativePath', [null, '/sync'], null],
    ];
    const got = await page.evaluate(async (cases) => {
      const m = await import('/js/host-fs.js');
      return cases.map(([fn, args]) => m[fn](...args));
    }, cases);
    for (const [i, [fn, args, want]] of cases.entries()) {
      assert.equal(got[i], want, `${fn}(${JSON.stringify(args)})`);
    }
  });

  await t.test('outside the host: neutral answers, and writes and removals reject', async () => {
    const r = await page.evaluate(async () => {
      const m = await import('/js/host-fs.js');
      const fail = (p) => p.then(() => 'resolved', (e) => e.message);
      return {
        dir: await m.fsReadDir('/x'),
        read: await m.fsReadFile('/x/a'),
        exists: await m.fsExists('/x'),
        ensure: await m.fsEnsureDir('/x'),
        watch: await m.fsWatch('/x', () => {}),
        write: await fail(m.fsWriteFile('/x/a', new Uint8Array([1]))),
        remove: await fail(m.fsRemove('/x/a')),
      };
    });
    assert.deepEqual(r.dir, []);
    assert.equal(r.read, null);
    assert.equal(r.exists, false);
    assert.equal(r.ensure, undefined);
    assert.equal(r.watch, null);
    assert.match(r.write, /host file write is unavailable/);
    assert.match(r.remove, /host remove is unavailable/);
  });

  await t.test('wrappers over the host group', async () => {
    const r = await page.evaluate(async () => {
      const log = [];
      const files = new Map([['C:/m/a.txt', new Uint8Array([1, 2])]]);
      const stats = {
        'C:/m/d/a.txt': { isFile: true, isDirectory: false, size: 12, mtime: new Date(5000) },
        'C:/m/d/sub': { isFile: false, isDirectory: true, size: 0, mtime: null },
        'C:/m/d/link': { isFile: true, isDirectory: false, size: 3, mtime: new Date(7) },
      };
      // Installed after the module loaded: the group is looked up at call time.
      const m = await import('/js/host-fs.js');
      window.__HOST__ = {
        fs: {
          readDir: async (p) => {
            log.push(['readDir', p]);
            if (p === 'C:/m/bad') throw new Error('denied');
            return [
              { name: 'a.txt', isDirectory: false, isFile: true, isSymlink: false },
              { name: 'sub', isDirectory: true, isFile: false, isSymlink: false },
              { name: 'gone', isDirectory: true, isFile: false, isSymlink: false },
              { name: 'link', isDirectory: false, isFile: false, isSymlink: true },
              // A listing that carries the size and time: no stat is needed.
              { name: 'b.txt', isDirectory: false, isFile: true, isSymlink: false, size: 4, mtime: new Date(9000) },
              { name: 'new', isDirectory: true, isFile: false, isSymlink: false, size: 0, mtime: null },
            ];
          },
          stat: async (p) => {
            log.push(['stat', p]);
            if (!stats[p]) throw new Error('no such file');
            return stats[p];
          },
          readFile: async (p) => {
            log.push(['readFile', p]);
            if (!files.has(p)) throw new Error('no such file');
            return files.get(p);
          },
          writeFile: async (p, b) => {
            log.push(['writeFile', p, Array.from(b)]);
            if (p.includes('readonly')) throw new Error('read-only');
            files.set(p, b);
          },
          mkdir: async (p, o) => {
            log.push(['mkdir', p, o]);
            throw new Error('exists');
          },
          remove: async (p) => {
            log.push(['remove', p]);
            if (!files.delete(p)) throw new Error('no such file');
          },
          exists: async (p) => {
            log.push(['exists', p]);
            if (p === 'C:/m/boom') throw new Error('boom');
            return files.has(p);
          },
          watch: async (p, cb, o) => {
            log.push(['watch', p, o]);
            if (p === 'C:/m/bad') throw new Error('denied');
            cb({ paths: [p + '/x'], type: 'modify' });
            return () => log.push(['unwatch', p]);
          },
        },
      };
      const fail = (p) => p.then(() => 'resolved', (e) => e.message);
      const out = {};
      out.dir = await m.fsReadDir('C:\\m\\d');
      out.badDir = await m.fsReadDir('C:/m/bad');
      out.read = Array.from(await m.fsReadFile('C:\\m\\a.txt'));
      out.readMissing = await m.fsReadFile('C:/m/none');
      const writeStart = log.length;
      await m.fsWriteFile('C:\\m\\sub\\dir\\file.xml', new Uint8Array([9]));
      out.writeCalls = log.slice(writeStart);
      out.writeFail = await fail(m.fsWriteFile('C:/m/readonly/x', new Uint8Array([1])));
      out.exists = [await m.fsExists('C:\\m\\a.txt'), await m.fsExists('C:/m/none'), await m.fsExists('C:/m/boom')];
      out.removeFail = await fail(m.fsRemove('C:/m/none'));
      await m.fsRemove('C:\\m\\a.txt');
      out.removed = !files.has('C:/m/a.txt');
      const seen = [];
      const stop = await m.fsWatch('C:\\m', (e) => seen.push(e));
      stop();
      out.watchSeen = seen;
      out.badWatch = await m.fsWatch('C:/m/bad', () => {});
      out.log = log;
      return out;
    });
    assert.deepEqual(r.dir, [
      { name: 'a.txt', isDirectory: false, isSymlink: false, size: 12, mtime: 5000 },
      { name: 'sub', isDirectory: true, isSymlink: false, size: 0, mtime: 0 },
      // A failing stat keeps the entry, with the listing's kind and no size or time.
      { name: 'gone', isDirectory: true, isSymlink: false, size: 0, mtime: 0 },
      { name: 'link', isDirectory: false, isSymlink: true, size: 3, mtime: 7 },
      { name: 'b.txt', isDirectory: false, isSymlink: false, size: 4, mtime: 9000 },
      { name: 'new', isDirectory: true, isSymlink: false, size: 0, mtime: 0 },
    ]);
    // The entries the listing says nothing of are stat'ed one after the other, in the
    // listing's order, by their full path; a link is, whatever its listing says.
    assert.deepEqual(
      r.log.filter((c) => c[0] === 'stat').map((c) => c[1]),
      ['C:/m/d/a.txt', 'C:/m/d/sub', 'C:/m/d/gone', 'C:/m/d/link'],
    );
    assert.deepEqual(r.badDir, []);
    assert.deepEqual(r.read, [1, 2]);
    assert.equal(r.readMissing, null);
    // The parent folder is made (recursively) before the file is written; its failure is ignored.
    assert.deepEqual(r.writeCalls, [
      ['mkdir', 'C:/m/sub/dir', { recursive: true }],
      ['writeFile', 'C:/m/sub/dir/file.xml', [9]],
    ]);
    assert.equal(r.writeFail, 'read-only');
    assert.deepEqual(r.exists, [true, false, false]);
    assert.equal(r.removeFail, 'no such file');
    assert.equal(r.removed, true);
    assert.deepEqual(r.watchSeen, [{ paths: ['C:/m/x'], type: 'modify' }]);
    assert.ok(r.log.some((c) => c[0] === 'watch' && c[1] === 'C:/m' && c[2].recursive === true));
    assert.ok(r.log.some((c) => c[0] === 'unwatch' && c[1] === 'C:/m'));
    assert.equal(r.badWatch, null);
  });

  await t.test('writes into folders the caller has made already', async () => {
    const r = await page.evaluate(async () => {
      // A host whose writes fail when the folder is missing, as a real one's do.
      const folders = new Set(['/h']);
      const files = new Map();
      const calls = [];
      const parent = (p) => p.slice(0, p.lastIndexOf('/'));
      window.__HOST__ = {
        fs: {
          mkdir: async (p) => {
            calls.push(`mkdir ${p}`);
            if (p.includes('locked')) throw new Error('denied');
            for (let d = p; d && !folders.has(d); d = parent(d)) folders.add(d);
          },
          writeFile: async (p, b) => {
            calls.push(`write ${p}`);
            if (!folders.has(parent(p))) throw new Error('no such folder');
            files.set(p, b);
          },
        },
      };
      const m = await import('/js/host-fs.js');
      const made = new Set();
      const step = async (p) => {
        const from = calls.length;
        let error = null;
        await m.fsWriteFile(p, new Uint8Array([1]), { madeDirs: made }).catch((e) => (error = e.message));
        return { calls: calls.slice(from), error, written: files.has(p) };
      };
      const out = {};
      out.first = await step('/h/a/b/x');
      out.again = await step('/h/a/b/y');
      // The member removes the folder between two writes.
      for (const d of [...folders]) if (d.startsWith('/h/a')) folders.delete(d);
      out.removed = await step('/h/a/b/z');
      // A folder that cannot be made: the write fails, and it is not taken as made.
      made.add('/h/locked');
      out.locked = await step('/h/locked/w');
      out.lockedKept = made.has('/h/locked');
      return out;
    });
    assert.deepEqual(r.first, { calls: ['mkdir /h/a/b', 'write /h/a/b/x'], error: null, written: true });
    assert.deepEqual(r.again, { calls: ['write /h/a/b/y'], error: null, written: true });
    assert.deepEqual(r.removed, {
      calls: ['write /h/a/b/z', 'mkdir /h/a/b', 'write /h/a/b/z'],
      error: null,
      written: true,
    });
    assert.deepEqual(r.locked, {
      calls: ['write /h/locked/w', 'mkdir /h/locked', 'write /h/locked/w'],
      error: 'no such folder',
      written: false,
    });
    assert.equal(r.lockedKept, false);
  });
});
