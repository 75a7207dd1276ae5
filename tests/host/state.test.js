// What the program keeps between runs, through the real program: the page's stores, the
// window's geometry, and the remembered sign-in, whose password never reaches the store file
// in the clear: where no secret service answers, it is not remembered at all.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, testHome, waitFor, PROGRAM } from './lib/host-harness.js';
import { descendants, running } from './lib/process-tree.js';
import { privateBus, promptingSecretService } from './lib/desktop-services.js';

const APP_ID = 'com.orvel.desktop';

test('a store set in one run is read back in the next; it is saved at exit without save()', async (t) => {
  const home = testHome(t);
  const first = await startHost(t, { home });
  const answered = await first.session.executeAsync(async () => {
    const store = await window.__HOST__.store.load('orvel-test.json');
    await store.set('kept', { list: [1, '二', null], nested: { yes: true } });
    await store.set('dropped', 1);
    return {
      existed: await store.delete('dropped'),
      missing: await store.delete('never-set'),
      // WebDriver answers undefined as null: ask the page.
      gone: (await store.get('dropped')) === undefined,
    };
  });
  assert.deepEqual(answered, { existed: true, missing: false, gone: true });
  await first.stop();
  const file = path.join(home.env.XDG_DATA_HOME, APP_ID, 'orvel-test.json');
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), {
    kept: { list: [1, '二', null], nested: { yes: true } },
  });

  const second = await startHost(t, { home });
  const read = await second.session.executeAsync(async () => {
    const store = await window.__HOST__.store.load('orvel-test.json');
    return { kept: await store.get('kept'), dropped: (await store.get('dropped')) === undefined };
  });
  assert.deepEqual(read, { kept: { list: [1, '二', null], nested: { yes: true } }, dropped: true });
});

// The processes below this test: the program's own (by executable) and the engine's page
// processes.
function programTree() {
  const exeOf = (pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`);
    } catch {
      return '';
    }
  };
  const program = fs.realpathSync(PROGRAM);
  const pids = descendants(process.pid);
  return {
    program: pids.filter((pid) => exeOf(pid) === program),
    pages: pids.filter((pid) => path.basename(exeOf(pid)) === 'WebKitWebProcess'),
  };
}

test('process.restart saves what the program keeps, ends its pages and starts it again', async (t) => {
  const home = testHome(t);
  const { session } = await startHost(t, { home });
  const before = programTree();
  assert.equal(before.program.length, 1);
  assert.ok(before.pages.length >= 1);
  await session.executeAsync(async () => {
    const store = await window.__HOST__.store.load('orvel-restart.json');
    await store.set('kept', 'across the restart');
  });
  // Asked for after the driver has its answer; the restart's own answer is lost with the page.
  await session.execute(() => {
    setTimeout(() => window.__HOST__.process.restart().catch(() => {}), 100);
    return true;
  });
  const file = path.join(home.env.XDG_DATA_HOME, APP_ID, 'orvel-restart.json');
  await waitFor(() => fs.existsSync(file), 'the store saved on the way out', 20000);
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { kept: 'across the restart' });
  // The same process runs the program afresh, with page processes of its own.
  await waitFor(() => !before.pages.some(running), 'the old page processes to end', 20000);
  await waitFor(() => programTree().pages.length >= 1, 'a page process of the new run', 30000);
  const after = programTree();
  assert.deepEqual(after.program, before.program);
  await waitFor(() => {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    return tree.split('\n').some((l) => l.includes('"Orvel"') && l.includes(`("${APP_ID}"`));
  }, 'window main on the display again', 30000);
});

// Where the X server shows window main.
function placeOnScreen() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes('"Orvel"') && l.includes(`("${APP_ID}"`));
  assert.ok(line, `window main is on the display:\n${tree}`);
  const m = line.match(/(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)/);
  const [width, height, x, y] = m.slice(1).map(Number);
  return { x, y, width, height };
}

test('the window comes back with the size and position it had when it closed', async (t) => {
  const home = testHome(t);
  const stateFile = path.join(home.env.XDG_CONFIG_HOME, APP_ID, '.window-state.json');
  const first = await startHost(t, { home });
  await first.session.setRect({ x: 40, y: 30, width: 1000, height: 700 });
  await first.stop();
  assert.deepEqual(JSON.parse(fs.readFileSync(stateFile, 'utf8')).main, {
    x: 40,
    y: 30,
    width: 1000,
    height: 700,
    maximized: false,
    visible: true,
    decorated: true,
    fullscreen: false,
  });

  const second = await startHost(t, { home });
  assert.deepEqual(placeOnScreen(), { x: 40, y: 30, width: 1000, height: 700 });
  await second.stop();
  const again = JSON.parse(fs.readFileSync(stateFile, 'utf8')).main;
  assert.deepEqual([again.x, again.y, again.width, again.height], [40, 30, 1000, 700]);
});

// The member's keyring on that bus, made and unlocked with a password, as a desktop login does.
async function keyring(t, home, address) {
  const env = { ...process.env, ...home.env, DBUS_SESSION_BUS_ADDRESS: address };
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('keyring password');
  t.after(() => daemon.kill('SIGTERM'));
  const defaultCollection = () =>
    execFileSync(
      'gdbus',
      ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
        '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default'],
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
    );
  await waitFor(() => defaultCollection().includes('/collection/'), 'the unlocked keyring');
}


const saveAndLoad = async (username, password) => {
  const { auth } = await import('/js/auth.js');
  await auth.saveCredentials(username, password);
  return auth.loadCredentials();
};

const credentialsFile = (home) => path.join(home.env.XDG_DATA_HOME, APP_ID, 'credentials.json');

test('without a secret service the password is refused and not remembered; the name is', async (t) => {
  const home = testHome(t);
  const address = await privateBus(t, home);
  const { session, stop } = await startHost(t, { home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  const refused = await session.executeAsync(async () => {
    const invoke = window.__HOST_INTERNALS__.invoke;
    return {
      protect: await invoke('secret_protect', { text: 'hunter2-secret' }).then(
        () => 'resolved',
        (e) => String(e),
      ),
      unprotect: await invoke('secret_unprotect', { sealed: 'ss1:AAAA' }).then(
        () => 'resolved',
        (e) => String(e),
      ),
    };
  });
  assert.match(refused.protect, /^secret_protect: /);
  assert.doesNotMatch(refused.protect, /hunter2/);
  assert.match(refused.unprotect, /^secret_unprotect: /);

  assert.deepEqual(await session.executeAsync(saveAndLoad, 'alice', 'hunter2-secret'), {
    username: 'alice',
    password: '',
  });
  const stored = fs.readFileSync(credentialsFile(home), 'utf8');
  assert.deepEqual(JSON.parse(stored), { saved_credentials: { username: 'alice' } });
  // The member is told once that the password was not remembered, however often it is tried.
  await session.executeAsync(saveAndLoad, 'alice', 'hunter2-secret');
  const told = await session.execute(() =>
    [...document.querySelectorAll('.ui-banner')].map((b) => b.querySelector('.ui-banner__title')?.textContent),
  );
  assert.deepEqual(told, ['密码未记住']);
  // Before the bus goes: a program whose session bus closes is ended by a signal.
  await stop();
});

test('with a secret service the password is stored sealed and opens again after a restart', async (t) => {
  const home = testHome(t);
  const address = await privateBus(t, home);
  await keyring(t, home, address);
  const env = { DBUS_SESSION_BUS_ADDRESS: address };

  const first = await startHost(t, { home, env });
  assert.deepEqual(await first.session.executeAsync(saveAndLoad, 'alice', 'hunter2-secret'), {
    username: 'alice',
    password: 'hunter2-secret',
  });
  const checks = await first.session.executeAsync(async () => {
    const invoke = window.__HOST_INTERNALS__.invoke;
    const a = await invoke('secret_protect', { text: 'same' });
    const b = await invoke('secret_protect', { text: 'same' });
    const flipped = a.slice(0, 10) + (a[10] === 'A' ? 'B' : 'A') + a.slice(11);
    return {
      distinct: a !== b,
      opened: await invoke('secret_unprotect', { sealed: b }),
      damaged: await invoke('secret_unprotect', { sealed: flipped }).then(
        () => 'resolved',
        (e) => String(e),
      ),
      plain: await invoke('secret_unprotect', { sealed: 'same' }).then(
        () => 'resolved',
        (e) => String(e),
      ),
    };
  });
  assert.equal(checks.distinct, true);
  assert.equal(checks.opened, 'same');
  assert.match(checks.damaged, /^secret_unprotect: /);
  assert.match(checks.plain, /^secret_unprotect: /);
  await first.stop();

  const stored = fs.readFileSync(credentialsFile(home), 'utf8');
  assert.doesNotMatch(stored, /hunter2/);
  const entry = JSON.parse(stored).saved_credentials;
  assert.deepEqual(Object.keys(entry).sort(), ['protectedPassword', 'username']);
  assert.equal(entry.username, 'alice');

  const second = await startHost(t, { home, env });
  const loaded = await second.session.executeAsync(async () => {
    const { auth } = await import('/js/auth.js');
    return auth.loadCredentials();
  });
  assert.deepEqual(loaded, { username: 'alice', password: 'hunter2-secret' });
  await second.stop();
});

test('a keyring prompt the member answers after 30 s: the password is remembered, and the page works meanwhile', async (t) => {
  const home = testHome(t);
  const address = await privateBus(t, home);
  const keyring = await promptingSecretService(t, address);
  const { session, stop } = await startHost(t, { home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  // The sign-in's save, as the login overlay starts it, left running in the page.
  await session.execute(() => {
    window.__saved = null;
    import('/js/auth.js')
      .then(async ({ auth }) => {
        await auth.saveCredentials('alice', 'hunter2-secret');
        return auth.loadCredentials();
      })
      .then((r) => (window.__saved = r), (e) => (window.__saved = String(e)));
  });
  await waitFor(keyring.prompted, 'the keyring prompt');
  // The member reads the prompt for 30 s; the program does not give up on it meanwhile, and
  // the page keeps answering.
  const shownAt = Date.now();
  while (Date.now() - shownAt < 30000) {
    assert.equal(await session.execute(() => window.__saved), null, 'nothing settled while the prompt waits');
    await new Promise((r) => setTimeout(r, 2000));
  }
  keyring.answer();
  const saved = await waitFor(() => session.execute(() => window.__saved), 'the save after the answer', 20000);
  assert.deepEqual(saved, { username: 'alice', password: 'hunter2-secret' });
  assert.ok(keyring.stored());
  const entry = JSON.parse(fs.readFileSync(credentialsFile(home), 'utf8')).saved_credentials;
  assert.deepEqual(Object.keys(entry).sort(), ['protectedPassword', 'username']);
  assert.equal(await session.execute(() => document.querySelectorAll('.ui-banner').length), 0, 'no word of a password not remembered');
  await stop();
});
