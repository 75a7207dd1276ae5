// Texts from the backend that the page shows to a member: a text written for people (it
// holds Chinese) is shown as it is; a bare refusal word the service answers with is shown in
// its Chinese form; anything else (codes such as "session-ended", English words) is not a
// text for the member, and the caller shows its own fallback instead.

const REFUSALS = new Map([
  ['forbidden', '没有权限执行此操作'],
  ['unauthorized', '未登录或登录已过期'],
  ['not found', '要操作的对象不存在'],
]);

const PEOPLE_TEXT = /[\u3400-\u9fff\uf900-\ufaff]/;

// The text to show for `text`, or '' when there is none a member can read.
function readableText(text) {
  if (typeof text !== 'string') return '';
  const trimmed = text.trim();
  if (!trimmed) return '';
  if (PEOPLE_TEXT.test(trimmed)) return trimmed;
  return REFUSALS.get(trimmed.toLowerCase()) || '';
}

export { readableText };
