// Runs `fn` once, at the next animation frame, or after `fallbackMs` when the page draws no
// frames (a hidden page, a window the engine does not paint). Returns a function that cancels
// it; cancelling after it ran does nothing.
function onNextFrame(fn, fallbackMs = 100) {
  let pending = true;
  const stop = () => {
    pending = false;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const run = () => {
    if (!pending) return;
    stop();
    fn();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, fallbackMs);
  return stop;
}

export { onNextFrame };
