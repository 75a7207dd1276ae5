// The Debian package of the test build, made with cpack and unpacked into a temporary root:
// what lands where (the program, its sidecar beside it, the desktop entry, the icons at their
// sizes) and which packages it says it needs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BUILD_DIR = process.env.ORVEL_BUILD_DIR || path.resolve('build-test');
const CONF = JSON.parse(fs.readFileSync(new URL('../../host/host.conf.json', import.meta.url), 'utf8'));
const ID = CONF.identifier;
const NAME = CONF.packageName;

// Width and height from a PNG file's header; throws for anything that is not a PNG.
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is a PNG`);
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The keys of a desktop entry's [Desktop Entry] group.
function desktopEntry(file) {
  const entry = {};
  let group = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const header = /^\[(.+)\]$/.exec(line);
    if (header) group = header[1];
    else if (group === 'Desktop Entry' && line.includes('=')) {
      entry[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
    }
  }
  return entry;
}

// Pixel sizes of the PNG icons the configuration lists ("icons/128x128@2x.png" is 256).
function iconSizes() {
  return CONF.bundle.icon
    .map((f) => /^icons\/(\d+)x\d+(@2x)?\.png$/.exec(f))
    .filter(Boolean)
    .map((m) => Number(m[1]) * (m[2] ? 2 : 1));
}

test('the Debian package installs the program, its sidecar, the desktop entry and the icons', (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-package-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  execFileSync('cpack', ['-G', 'DEB', '--config', path.join(BUILD_DIR, 'CPackConfig.cmake'), '-B', path.join(work, 'out')], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const debs = fs.readdirSync(path.join(work, 'out')).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package, got ${debs}`);
  const deb = path.join(work, 'out', debs[0]);
  const root = path.join(work, 'root');
  execFileSync('dpkg-deb', ['-x', deb, root]);
  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();

  assert.equal(field('Package'), NAME);
  assert.equal(field('Version'), CONF.version);
  const depends = field('Depends')
    .split(',')
    .map((d) => d.trim().split(/[\s(]/)[0]);
  for (const needed of [
    'libgtk-3-0',
    'libwebkit2gtk-4.1-0',
    'libsecret-1-0',
    'libnotify4',
    'libsodium23',
    'libbrotli1',
    'fonts-noto-cjk',
    'fonts-noto-color-emoji',
    'nodejs',
  ]) {
    assert.ok(depends.includes(needed), `Depends names ${needed}: ${depends.join(', ')}`);
  }

  // The program, with its sidecar in binaries/ beside it, where it looks for it.
  const programDir = path.join(root, 'usr/lib', NAME);
  const program = path.join(programDir, NAME);
  assert.ok(fs.statSync(program).mode & 0o111, 'the program is executable');
  assert.equal(fs.readFileSync(program).toString('latin1', 0, 4), '\x7fELF');
  const node = path.join(programDir, 'binaries/node');
  assert.ok(fs.lstatSync(node).isSymbolicLink());
  assert.equal(fs.readlinkSync(node), '/usr/bin/node');
  // The command on the path leads to the program inside the package.
  const command = path.join(root, 'usr/bin', NAME);
  assert.equal(path.resolve(path.dirname(command), fs.readlinkSync(command)), program);

  // The desktop entry that notifications name, starting that command with the icon below.
  const entry = desktopEntry(path.join(root, 'usr/share/applications', `${ID}.desktop`));
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, CONF.productName);
  assert.equal(entry.Exec.split(' ')[0], NAME);
  assert.equal(entry.Icon, ID);
  assert.equal(entry.StartupWMClass, ID);

  const sizes = iconSizes();
  assert.deepEqual(sizes, [32, 128, 256]);
  for (const size of sizes) {
    const icon = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${ID}.png`);
    assert.deepEqual(pngSize(icon), { width: size, height: size }, icon);
  }
});
