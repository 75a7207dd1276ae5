// The desktop around the program, made for one test: a private session bus, a notification
// service on it that records what it receives, a default handler for addresses that records
// what it is asked to open, and the X window list.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './host-harness.js';

const BUILD_DIR = process.env.ORVEL_BUILD_DIR || path.resolve('build-test');

// A session bus of the test's own, so that which desktop services answer does not depend on
// the desktop the tests run in. It activates nothing: a service is there only when the test
// starts one. Returns the bus address.
async function privateBus(t, home) {
  const config = path.join(home.root, 'bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${home.root}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => bus.kill('SIGTERM'));
  let out = '';
  bus.stdout.on('data', (d) => (out += d));
  await waitFor(() => out.includes('\n'), 'the private session bus');
  return out.trim();
}

// Starts the test build's stand-in `name` on the bus at `address`, ended with the test, once
// it has said "ready". Returns the process and output(): what it has printed so far.
async function testTool(t, name, args, address) {
  const service = spawn(path.join(BUILD_DIR, 'test-tools', name), args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => service.kill('SIGTERM'));
  let out = '';
  service.stdout.on('data', (d) => (out += d));
  await waitFor(() => out.includes('ready\n'), name);
  return { service, output: () => out };
}

// A secret service on the bus at `address` whose keyring does not exist yet: the first store
// raises its "new keyring" prompt, held until answer() is called, as a member takes their time.
async function promptingSecretService(t, address) {
  const { service, output } = await testTool(t, 'fake_secret_service', [], address);
  return {
    prompted: () => output().includes('prompt\n'),
    stored: () => output().includes('stored '),
    answer: () => service.stdin.write('answer\n'),
  };
}

// A notification service on the bus at `address` (the test build's stand-in). Returns
// received(): the notifications it has received so far, oldest first.
async function notificationService(t, home, address) {
  const record = path.join(home.root, 'notifications.jsonl');
  await testTool(t, 'fake_notification_service', [record], address);
  const received = () =>
    fs.existsSync(record)
      ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
      : [];
  return { received };
}

// Makes a recording program the member's default handler for the address schemes `schemes`
// in `home`, through a desktop entry and the default-applications list, as a desktop does.
// Returns { env, opened() }: the variables the program needs so that the desktop's opener
// finds the handler (and nothing else: no browser is tried), and the addresses handed to the
// handler so far.
function defaultHandler(home, schemes) {
  const log = path.join(home.root, 'opened.txt');
  const recorder = path.join(home.root, 'record-open');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const applications = path.join(home.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  const types = schemes.map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(
    path.join(applications, 'orvel-test-opener.desktop'),
    `[Desktop Entry]
Type=Application
Name=Test opener
Exec=${recorder} %u
MimeType=${types.join(';')};
NoDisplay=true
`,
  );
  fs.writeFileSync(
    path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${types.map((t) => `${t}=orvel-test-opener.desktop`).join('\n')}\n`,
  );
  const opened = () =>
    fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  // No desktop is named, so the opener asks the desktop entries; a browser it might fall back
  // to would be a failure, not a pass.
  return { env: { XDG_CURRENT_DESKTOP: 'X-Generic', BROWSER: 'false' }, opened };
}

// The names of the windows shown on the X display now (mapped top-level windows).
function shownWindowNames() {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const names = [];
  for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\))/gm)) {
    let info = '';
    try {
      info = execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      continue; // gone since the list was taken
    }
    if (/Map State: IsViewable/.test(info)) names.push(m[2] ?? '');
  }
  return names;
}

export { privateBus, notificationService, promptingSecretService, defaultHandler, shownWindowNames };
