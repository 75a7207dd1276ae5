// Texts from the backend that the page shows to a member: a text written for people (it
// holds Chinese, or is a sentence) is shown as it is; a bare refusal word the service answers
// with ("forbidden") is shown in its Chinese form; any other bare word or code
// ("session-ended") is not a text for the member, and the caller shows its own fallback.

const REFUSALS = new Map([
  ['forbidden', '没有权限执行此操作'],
  ['unauthorized', '未登录或登录已过期'],
  ['not found', '要操作的对象不存在'],
]);

const PEOPLE_TEXT = /[\u3400-\u9fff\uf900-\ufaff]/;
const BARE_WORD = /^[\w.:-]+$/;

// The text to show for `text`, or '' when there is none a member can read.
function readableText(text) {
  if (typeof text !== 'string') return '';
  const trimmed = text.trim();
  if (!trimmed) return '';
  if (PEOPLE_TEXT.test(trimmed)) return trimmed;
  const refusal = REFUSALS.get(trimmed.toLowerCase());
  if (refusal) return refusal;
  return BARE_WORD.test(trimmed) ? '' : trimmed;
}

export { readableText };
