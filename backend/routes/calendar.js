// Calendar reminders of the stand-in backend (the schedule plug-in's server side): reminders
// of a member's events as `schedule.user-reminder` {title, description, startAt, duration,
// eventID} and agent tasks started by the schedule as `schedule.orvel-task` {title,
// sessionID}, on the member's session streams.
//
//   POST /plugin/schedule/api/schedule/<eventID>/snooze {minutes}   the caller's own event
//        only; `minutes` a positive whole number. The reminder is sent again that much later
//        (by this server's clock) to the member's open session streams, or to their next one
//        when none is open; a new snooze of the event replaces the pending one.
//
// Test controls:
//   POST /__test/schedule/send {username, type: "reminder"|"task", ...payload}  send one now
//        (a reminder's event becomes the member's, so that it can be snoozed)
//   POST /__test/schedule/advance {ms}   move this server's clock on and send what is due
//   GET  /__test/schedule                the pending snoozes and the clock

import { sendJson, sendError } from '../http-util.js';

const MINUTE = 60000;
const DEMO_DELAY_MS = 20000;
// Timers per backend, kept outside ctx.state: the state is wiped before the reset hooks run.
const timers = new WeakMap();

function st(ctx) {
  return ctx.state.calendar;
}

function now(ctx) {
  return Date.now() + st(ctx).offsetMs;
}

function reminderOf(event) {
  const { userId, ...payload } = event;
  return payload;
}

function sendReminder(ctx, event) {
  return ctx.events.publish({ event: 'schedule.user-reminder', data: reminderOf(event), userId: event.userId, kind: 'session' });
}

// Sends every due snooze that has a stream to go to (of one member when `userId` is given);
// the others wait for the member's next stream.
function deliverDue(ctx, userId) {
  const s = st(ctx);
  const t = now(ctx);
  for (const [eventID, snooze] of [...s.snoozes]) {
    if (snooze.dueAt > t || (userId && snooze.userId !== userId)) continue;
    const event = s.events.get(eventID);
    if (!event || sendReminder(ctx, event) > 0) s.snoozes.delete(eventID);
  }
  arm(ctx);
}

// One real-time timer for the earliest snooze still ahead.
function arm(ctx) {
  clearTimeout(timers.get(ctx));
  const t = now(ctx);
  const ahead = [...st(ctx).snoozes.values()].map((x) => x.dueAt).filter((d) => d > t);
  if (!ahead.length) return;
  const timer = setTimeout(() => deliverDue(ctx), Math.min(...ahead) - t);
  timer.unref?.();
  timers.set(ctx, timer);
}

function storeEvent(ctx, userId, payload) {
  const event = {
    userId,
    eventID: String(payload.eventID || `evt_${++st(ctx).seq}`),
    title: payload.title,
    description: payload.description,
    startAt: payload.startAt,
    duration: payload.duration,
  };
  st(ctx).events.set(event.eventID, event);
  return event;
}

function register(router, ctx) {
  // Route modules register in file order, so the hook list may not exist yet.
  (ctx.streamOpenHooks ??= []).push((stream) => {
    if (stream.kind !== 'session') return;
    deliverDue(ctx, stream.userId);
    const s = st(ctx);
    // The demo (make run) reminds alice of a meeting soon after her first sign-in.
    if (ctx.demo && stream.username === 'alice' && !s.demoSent) {
      s.demoSent = true;
      const timer = setTimeout(() => {
        const event = storeEvent(ctx, stream.userId, { eventID: 'evt_demo_standup', title: '产品周会', description: '三楼会议室，带上本周进展', startAt: now(ctx) + 3 * MINUTE, duration: 30 });
        sendReminder(ctx, event);
      }, DEMO_DELAY_MS);
      timer.unref?.();
    }
  });

  router.post('/plugin/schedule/api/schedule/:eventID/snooze', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const event = st(ctx).events.get(params.eventID);
    if (!event || event.userId !== who.user.id) return sendError(res, 404, 'event not found');
    const { minutes } = await body();
    if (!Number.isInteger(minutes) || minutes <= 0) return sendError(res, 400, 'minutes must be a positive whole number');
    st(ctx).snoozes.set(event.eventID, { userId: event.userId, dueAt: now(ctx) + minutes * MINUTE });
    arm(ctx);
    sendJson(res, 200, { ok: true });
  });

  router.post('/__test/schedule/send', async (req, res, { body }) => {
    const { username, type, ...payload } = await body();
    const user = ctx.auth.findUser((u) => u.username === username);
    if (!user) return sendError(res, 404, 'no such member');
    if (type === 'task') {
      const delivered = ctx.events.publish({ event: 'schedule.orvel-task', data: payload, userId: user.id, kind: 'session' });
      return sendJson(res, 200, { delivered });
    }
    const event = storeEvent(ctx, user.id, payload);
    sendJson(res, 200, { delivered: sendReminder(ctx, event), eventID: event.eventID });
  });
  router.post('/__test/schedule/advance', async (req, res, { body }) => {
    st(ctx).offsetMs += Math.max(0, Number((await body()).ms) || 0);
    deliverDue(ctx);
    sendJson(res, 200, { now: now(ctx) });
  });
  router.get('/__test/schedule', (req, res) => {
    sendJson(res, 200, { now: now(ctx), snoozes: [...st(ctx).snoozes].map(([eventID, x]) => ({ eventID, ...x })) });
  });
}

function reset(ctx) {
  clearTimeout(timers.get(ctx));
  ctx.state.calendar = { events: new Map(), snoozes: new Map(), offsetMs: 0, seq: 0, demoSent: false };
}

export { register, reset };
