// Builders of large text fixtures.

// Joins with newlines the lines that `linesOf(0)`, `linesOf(1)`, ... give, until the text is at
// least `size` characters long. The length is kept as lines are added: joining at every step
// would cost quadratic time for the large fixtures.
function textOfSize(size, linesOf) {
  const out = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    for (const line of linesOf(i)) {
      length += line.length + (out.length ? 1 : 0);
      out.push(line);
    }
  }
  return out.join('\n');
}

export { textOfSize };
