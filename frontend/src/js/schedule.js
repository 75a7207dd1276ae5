// Schedule banners: an agent task the schedule started, and reminders of the member's
// calendar events with snoozing. Snoozing is the server's: it sends the reminder again later,
// so nothing of a member waits in this page once they sign out.

import { fetchWithAuth, getApiUrl, getNotification, switchSession, onSSEEvent } from './os-core.js';
import { getNotifyConfig } from './notification.js';

const URGENT_MS = 5 * 60000;
const TASK_MS = 12000;
const REMINDER_MS = 30000;

let initialised = false;
const shown = new Set();

function pad(n) {
  return String(n).padStart(2, '0');
}

function isUrgent(startAt, now = Date.now()) {
  return typeof startAt === 'number' && startAt - now < URGENT_MS;
}

function reminderSubtitle({ startAt, duration } = {}) {
  const parts = [];
  if (typeof startAt === 'number') {
    const d = new Date(startAt);
    parts.push(`${pad(d.getHours())}:${pad(d.getMinutes())}`);
  }
  if (duration) parts.push(`${duration}分钟`);
  return parts.join(' / ');
}

function track(handle) {
  if (!handle || typeof handle.dismiss !== 'function') return;
  shown.add(handle);
}

function notifier() {
  try {
    return getNotification() || {};
  } catch {
    return {};
  }
}

async function snooze(eventID, minutes) {
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/plugin/schedule/api/schedule/${encodeURIComponent(eventID)}/snooze`, {
      method: 'POST',
      body: JSON.stringify({ minutes }),
    });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
  } catch (err) {
    console.error('[Schedule] Snooze failed:', err);
  }
}

// A notice says that something happened, so it needs the fields it reports: an event that is
// not a record, or a record without them, raises none.
const text = (v) => (typeof v === 'string' && v.trim() ? v : '');
const isRecord = (p) => Boolean(p) && typeof p === 'object' && !Array.isArray(p);

function onTaskStarted(p) {
  const n = notifier();
  if (typeof n.showBanner !== 'function') return;
  if (!isRecord(p) || !(text(p.title) || text(p.sessionID))) return;
  const e = { title: text(p.title), sessionID: text(p.sessionID) };
  track(
    n.showBanner({
      type: 'agent',
      title: e.title || 'Orvel 任务已启动',
      subtitle: e.sessionID ? `Session: ${String(e.sessionID).slice(0, 8)}` : '',
      icon: 'ri-robot-line',
      sound: true,
      soundTone: 'gentle',
      duration: TASK_MS,
      onClick: () => {
        if (e.sessionID) switchSession(e.sessionID);
      },
    }),
  );
}

function configuredTone() {
  try {
    return getNotifyConfig().tone;
  } catch {
    return undefined;
  }
}

function onReminder(p) {
  const n = notifier();
  if (typeof n.showBanner !== 'function') return;
  if (!isRecord(p)) return;
  const e = { ...p, title: text(p.title), description: text(p.description), startAt: Number.isFinite(p.startAt) ? p.startAt : undefined, duration: Number.isFinite(p.duration) && p.duration > 0 ? p.duration : undefined };
  if (!e.title && e.startAt === undefined) return;
  const urgent = isUrgent(e.startAt);
  const title = e.title || '日程提醒';
  const snoozeAction = (minutes) => ({ label: `${minutes} min`, onClick: () => e.eventID && snooze(e.eventID, minutes) });
  track(
    n.showBanner({
      type: 'schedule',
      title,
      subtitle: reminderSubtitle(e),
      description: e.description || '',
      icon: 'ri-calendar-check-line',
      urgent,
      sound: true,
      soundTone: urgent ? 'urgent' : configuredTone(),
      duration: REMINDER_MS,
      actions: [snoozeAction(5), snoozeAction(10), { label: '关闭', class: 'primary', onClick: () => {} }],
    }),
  );
  n.sendBrowserNotification?.('日程提醒', e.title || '');
  n.sendDesktopNotification?.('日程提醒', e.title || '');
}

function initScheduleSSE() {
  if (initialised) return;
  initialised = true;
  onSSEEvent('schedule.orvel-task', onTaskStarted);
  onSSEEvent('schedule.user-reminder', onReminder);
}

// Logout: the banners are the member's; their snooze buttons must not act for the next one.
function resetSchedule() {
  for (const h of shown) h.dismiss();
  shown.clear();
}

export { initScheduleSSE, isUrgent, reminderSubtitle, resetSchedule };
