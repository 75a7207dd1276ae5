// Answers the program's dialogs from a folder (test builds only, ORVEL_TEST_DIALOGS): each
// dialog takes the next answer and records what it showed.

import fs from 'node:fs';
import path from 'node:path';

function dialogAnswers(root) {
  const dir = path.join(root, 'dialogs');
  fs.mkdirSync(dir, { recursive: true });
  return {
    env: { ORVEL_TEST_DIALOGS: dir },
    answer(...answers) {
      fs.writeFileSync(path.join(dir, 'answers.json'), JSON.stringify(answers));
    },
    shown() {
      const file = path.join(dir, 'shown.jsonl');
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    },
  };
}

export { dialogAnswers };
