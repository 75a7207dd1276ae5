// The page's notification service: in-page banners (the UI kit's card with business colours,
// placed beside the chat or on the desktop) with optional sounds, desktop notifications
// through the host, browser notifications on a plain web page, the member's sound settings,
// and the alert shown when the session stream stays lost for more than a few seconds.

import { createBanner } from './ui-kit/banner.js';
import { isDesktopHost, desktopHost } from './platform.js';
import { onNextFrame } from './next-frame.js';

const CONFIG_KEY = 'orvel:notify-config';
const DEFAULTS = { soundEnabled: true, tone: 'default', volume: 35 };
const PHONE_MAX_WIDTH = 768;
const LOSS_GRACE_MS = 5000;

const note = (freq, start, dur, wave) => ({ freq, start, dur, wave });
const TONES = {
  default: [note(880, 0, 0.12, 'sine'), note(1100, 0.15, 0.12, 'sine'), note(1320, 0.3, 0.18, 'sine')],
  gentle: [note(523, 0, 0.2, 'sine'), note(659, 0.25, 0.2, 'sine'), note(784, 0.5, 0.3, 'sine')],
  urgent: [
    note(800, 0, 0.08, 'square'),
    note(1000, 0.1, 0.08, 'square'),
    note(800, 0.2, 0.08, 'square'),
    note(1000, 0.3, 0.08, 'square'),
    note(1200, 0.4, 0.15, 'square'),
  ],
  chime: [note(1047, 0, 0.3, 'sine'), note(1319, 0.15, 0.3, 'sine'), note(1568, 0.3, 0.4, 'sine'), note(2093, 0.5, 0.5, 'sine')],
  bell: [note(660, 0, 0.5, 'sine'), note(550, 0.05, 0.4, 'triangle'), note(660, 0.6, 0.5, 'sine'), note(880, 0.65, 0.4, 'triangle')],
};

function getNotifyConfig() {
  try {
    const v = JSON.parse(localStorage.getItem(CONFIG_KEY) ?? 'null');
    return { ...DEFAULTS, ...(v && typeof v === 'object' && !Array.isArray(v) ? v : {}) };
  } catch {
    return { ...DEFAULTS };
  }
}

function saveNotifyConfig(config) {
  localStorage.setItem(CONFIG_KEY, JSON.stringify(config));
}

// The context is made when the first tone plays, not before: making one starts the engine's
// whole audio stack (in the desktop program that loads the media framework, and on a fresh
// machine scans its plug-ins, which held the page for over a second on a member's first
// click). Audio may start only inside a user gesture in some engines: a click or key press
// resumes a context that had to be made outside one.
let audioContext = null;

function getAudioContext() {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return null;
  if (!audioContext || audioContext.state === 'closed') audioContext = new Ctx();
  return audioContext;
}

function unlockAudio() {
  if (!audioContext || audioContext.state === 'closed') return;
  document.removeEventListener('click', unlockAudio, true);
  document.removeEventListener('keydown', unlockAudio, true);
  if (audioContext.state !== 'running') audioContext.resume().catch(() => {});
}
document.addEventListener('click', unlockAudio, true);
document.addEventListener('keydown', unlockAudio, true);

async function playTone(toneId, volume) {
  const config = getNotifyConfig();
  const id = toneId ?? config.tone;
  // Own keys only: an id such as "constructor" is not a tone either.
  const notes = Object.hasOwn(TONES, id) ? TONES[id] : TONES.default;
  const gainValue = (volume ?? config.volume) / 100;
  const ctx = getAudioContext();
  if (!ctx) return;
  if (ctx.state !== 'running') await ctx.resume();
  const gain = ctx.createGain();
  gain.gain.value = gainValue;
  gain.connect(ctx.destination);
  // 10 ms ahead keeps the first note clear of the engine's current render quantum.
  const t0 = ctx.currentTime + 0.01;
  for (const n of notes) {
    const osc = ctx.createOscillator();
    osc.type = n.wave;
    osc.frequency.value = n.freq;
    osc.connect(gain);
    osc.start(t0 + n.start);
    osc.stop(t0 + n.start + n.dur);
  }
}

let container = null;

function targetParent() {
  const app = document.getElementById('app');
  const folded = app && (app.classList.contains('desktop-collapsed') || app.classList.contains('fp-collapsed'));
  if (folded || window.innerWidth <= PHONE_MAX_WIDTH) return document.getElementById('chat-panel') || document.body;
  return document.getElementById('desktop-canvas') || document.getElementById('desktop-panel') || document.body;
}

function relocateNotifyContainer() {
  if (!container) return;
  const parent = targetParent();
  if (container.parentElement !== parent) parent.appendChild(container);
}

// Types and severities come from plug-in payloads too; only plain names become classes.
const CLASS_NAME = /^[A-Za-z0-9_-]+$/;

// A flood of notices must not bury the page in cards: a banner with a `group` that is on show
// takes the next notice of that group, and past MAX_SAME_TYPE cards of one type and severity
// on show the newest of them takes the rest (only cards without a group, a click or actions
// of their own, which belong to one notice); each such card counts what it took. One tone
// per run of notices (see playNoticeTone).
const MAX_SAME_TYPE = 3;
const TONE_GAP_MS = 1500;
// Cards on show, oldest first: {banner, group, kind (null when it never takes others), count,
// next (the texts it is still to show)}.
const shown = [];
// When the last notice that asked for a sound came.
let lastSoundAt = -Infinity;

function live() {
  for (let i = shown.length - 1; i >= 0; i--) {
    const { banner } = shown[i];
    if (banner.isDismissed() || !banner.el.isConnected) shown.splice(i, 1);
  }
  return shown;
}

// The card on show that takes a notice of `group` or of `kind`, if any.
function foldTarget(group, kind) {
  const cards = live();
  if (group) return cards.find((c) => c.group === group) || null;
  if (!kind) return null;
  const alike = cards.filter((c) => c.kind === kind);
  return alike.length >= MAX_SAME_TYPE ? alike[alike.length - 1] : null;
}

// A card that took notices is counted at once; the texts of the newest go in once per frame
// (a timer when the page draws no frames), however many came meanwhile.
const folded = new Set();
let foldScheduled = null;

function scheduleFoldedTexts(card) {
  folded.add(card);
  if (foldScheduled === null) foldScheduled = onNextFrame(putFoldedTexts);
}

function putFoldedTexts() {
  foldScheduled = null;
  const cards = [...folded];
  folded.clear();
  for (const card of cards) {
    const next = card.next;
    card.next = null;
    if (next) card.banner.update(next);
  }
}

// A run of sounding notices plays one tone, at its start: the next tone waits until no
// sounding notice came for TONE_GAP_MS.
function playNoticeTone(soundTone) {
  const now = performance.now();
  const quiet = now - lastSoundAt >= TONE_GAP_MS;
  lastSoundAt = now;
  // The stored settings are read only for a tone that may play, not for each notice of a run.
  if (!quiet) return;
  const config = getNotifyConfig();
  if (!config.soundEnabled) return;
  playTone(soundTone || config.tone, config.volume).catch((err) => console.warn('[Notification] 提示音播放失败:', err));
}

function showBanner(opts = {}) {
  const { type = 'system', severity, urgent = false, sound = false, soundTone, actions = [] } = opts;
  const group = typeof opts.group === 'string' && opts.group ? opts.group : null;
  const ownAction = Boolean(opts.onClick) || (Array.isArray(actions) && actions.length > 0);
  const kind = group || ownAction ? null : `${type}/${severity || ''}`;
  const target = foldTarget(group, kind);
  if (target) {
    relocateNotifyContainer();
    target.count += 1;
    target.next = { title: opts.title ?? '', subtitle: opts.subtitle ?? '', description: opts.description ?? '', count: target.count };
    scheduleFoldedTexts(target);
    if (sound) playNoticeTone(soundTone);
    return { dismiss: target.banner.dismiss };
  }
  const banner = createBanner({
    title: opts.title ?? '',
    subtitle: opts.subtitle ?? '',
    description: opts.description ?? '',
    icon: opts.icon,
    duration: opts.duration,
    onClick: opts.onClick,
    urgent: !!urgent,
    actions: (Array.isArray(actions) ? actions : []).map((a) => ({
      label: a && a.label,
      primary: !!a && a.class === 'primary',
      onClick: a && a.onClick,
    })),
  });
  if (typeof type === 'string' && CLASS_NAME.test(type)) banner.el.classList.add(`ui-banner--${type}`);
  if (severity) {
    if (typeof severity === 'string' && CLASS_NAME.test(severity)) banner.el.classList.add(`ui-banner--${severity}`);
  } else if (urgent) {
    banner.el.classList.add('ui-banner--critical');
  }
  if (!container) {
    container = document.createElement('div');
    container.className = 'ui-banner-container';
  }
  relocateNotifyContainer();
  if (!container.parentElement) targetParent().appendChild(container);
  container.appendChild(banner.el);
  shown.push({ banner, group, kind, count: 1, next: null });
  if (sound) playNoticeTone(soundTone);
  return { dismiss: banner.dismiss };
}

function sendDesktopNotification(title, body) {
  if (!isDesktopHost || !desktopHost || !desktopHost.notification) return;
  try {
    const r = desktopHost.notification.sendNotification({ title, body });
    if (r && typeof r.catch === 'function') r.catch((err) => console.warn('[Notification] 桌面通知失败:', err));
  } catch (err) {
    console.warn('[Notification] 桌面通知失败:', err);
  }
}

function sendBrowserNotification(title, body) {
  if (typeof Notification === 'undefined') return;
  const show = () => new Notification(title, { body });
  if (Notification.permission === 'granted') show();
  else if (Notification.permission !== 'denied') {
    Promise.resolve(Notification.requestPermission())
      .then((p) => p === 'granted' && show())
      .catch(() => {});
  }
}

// Each change reads the stored settings afresh and writes the whole object back.
function updateConfig(patch) {
  saveNotifyConfig({ ...getNotifyConfig(), ...patch });
}

function initNotifyConfigUI() {
  const toggle = document.getElementById('notify-sound-toggle');
  const select = document.getElementById('notify-tone-select');
  const slider = document.getElementById('notify-volume-slider');
  if (!toggle || !select || !slider) return;
  const preview = document.getElementById('notify-tone-preview');
  const valueEl = document.getElementById('notify-volume-value');
  const config = getNotifyConfig();
  toggle.checked = !!config.soundEnabled;
  select.value = config.tone;
  slider.value = String(config.volume);
  if (valueEl) valueEl.textContent = String(config.volume);
  toggle.addEventListener('change', () => updateConfig({ soundEnabled: !!toggle.checked }));
  select.addEventListener('change', () => updateConfig({ tone: select.value }));
  slider.addEventListener('input', () => {
    const volume = Math.round(Number(slider.value));
    updateConfig({ volume });
    if (valueEl) valueEl.textContent = String(volume);
  });
  if (preview) {
    preview.addEventListener('click', () => {
      playTone(select.value, Math.round(Number(slider.value))).catch((err) => console.warn('[Notification] 提示音播放失败:', err));
    });
  }
}

// The connection alert: a loss shorter than the grace period shows nothing; a longer one
// shows one sticky banner for the whole outage, replaced by a short notice when it ends.
let lossTimer = null;
let notified = false;
let lossBanner = null;

const ConnectionAlert = {
  onDisconnected() {
    if (lossTimer || notified) return;
    lossTimer = setTimeout(() => {
      lossTimer = null;
      notified = true;
      lossBanner = showBanner({
        type: 'system',
        severity: 'critical',
        title: '连接已断开',
        description: '与服务器的连接已断开，正在尝试重连...',
        icon: 'ri-error-warning-fill',
        sound: true,
        soundTone: 'urgent',
        duration: 0,
      });
    }, LOSS_GRACE_MS);
  },
  onConnected() {
    if (lossTimer) {
      clearTimeout(lossTimer);
      lossTimer = null;
      return;
    }
    if (lossBanner) {
      lossBanner.dismiss();
      lossBanner = null;
    }
    if (notified) {
      notified = false;
      showBanner({ type: 'system', severity: 'resolved', title: '连接已恢复', icon: 'ri-checkbox-circle-line', duration: 4000 });
    }
  },
  // At logout: the next member starts without the previous member's outage.
  reset() {
    clearTimeout(lossTimer);
    lossTimer = null;
    notified = false;
    if (lossBanner) lossBanner.dismiss();
    lossBanner = null;
  },
};

export {
  showBanner,
  playTone,
  getNotifyConfig,
  saveNotifyConfig,
  relocateNotifyContainer,
  sendDesktopNotification,
  sendBrowserNotification,
  initNotifyConfigUI,
  ConnectionAlert,
  TONES,
};
