#include "plugins/shell/shell_command_script.h"

namespace orvel {

// Command.sidecar(program, args, { env }) makes a command (synchronously); its `stdout` and
// `stderr` emit 'data' with each piece of output (a line with its newline, as text), the
// command itself 'close' with { code, signal } and 'error' with a text; handlers are added
// with on(event, handler) before spawn(). spawn() resolves to a child { pid, write(data),
// kill() }; write takes a string (sent as UTF-8) or bytes, which travel as the raw request
// body.
std::string_view shell_command_script() {
  return R"js((() => {
    class EventEmitter {
      #handlers = new Map();
      on(event, handler) {
        if (typeof handler !== 'function') throw new TypeError('on: the handler must be a function');
        if (!this.#handlers.has(event)) this.#handlers.set(event, []);
        this.#handlers.get(event).push(handler);
        return this;
      }
      off(event, handler) {
        const list = this.#handlers.get(event);
        if (list) this.#handlers.set(event, list.filter((h) => h !== handler));
        return this;
      }
      emit(event, value) {
        // A copy: a handler that adds or removes handlers does not change this round.
        for (const handler of [...(this.#handlers.get(event) || [])]) {
          try {
            handler(value);
          } catch (err) {
            console.error('[host] shell command handler failed:', err);
          }
        }
      }
    }

    const encoder = new TextEncoder();

    class Child {
      #pid;
      constructor(pid) {
        this.#pid = pid;
      }
      get pid() {
        return this.#pid;
      }
      async write(data) {
        let buffer = data;
        if (typeof data === 'string') buffer = encoder.encode(data);
        else if (!(data instanceof ArrayBuffer || ArrayBuffer.isView(data))) {
          throw new TypeError('write: the data must be a string or bytes');
        }
        await invoke('shell.stdinWrite', { pid: this.#pid, buffer });
      }
      async kill() {
        await invoke('shell.kill', { pid: this.#pid });
      }
    }

    class Command extends EventEmitter {
      #program;
      #args;
      #options;
      constructor(program, args = [], options = {}) {
        super();
        this.#program = program;
        this.#args = typeof args === 'string' ? [args] : args;
        this.#options = { ...options };
        this.stdout = new EventEmitter();
        this.stderr = new EventEmitter();
      }
      static sidecar(program, args = [], options = {}) {
        const command = new Command(program, args, options);
        command.#options.sidecar = true;
        return command;
      }
      async spawn() {
        const onEvent = new Channel();
        onEvent.onmessage = (event) => {
          switch (event && event.event) {
            case 'Stdout':
              this.stdout.emit('data', event.payload);
              break;
            case 'Stderr':
              this.stderr.emit('data', event.payload);
              break;
            case 'Terminated':
              this.emit('close', event.payload);
              break;
            case 'Error':
              this.emit('error', event.payload);
              break;
          }
        };
        const options = { sidecar: this.#options.sidecar === true };
        if (this.#options.env !== undefined) options.env = this.#options.env;
        const pid = await invoke('shell.spawn', {
          program: this.#program,
          args: this.#args,
          options,
          onEvent,
        });
        return new Child(pid);
      }
    }
    return Command;
  })())js";
}

}  // namespace orvel
