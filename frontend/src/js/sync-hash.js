// SHA-256 fed piece by piece, for content that is never held whole (the platform's digest
// takes one buffer), and the folder sync's hashing off the page's thread.
//
// Sha256: update(bytes) as often as needed, then hex() once.
//
// createHasher() gives the same as a hasher that runs in a worker of its own (this module,
// loaded as the worker's script): update(bytes) hands the bytes over (the caller must not use
// them afterwards), hex() resolves to the digest, close() ends the worker. Where no worker can
// be made it hashes on the page's thread; a worker that fails fails its hash, and the next
// hasher hashes on the page's thread.

const SHA256_K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
  0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

class Sha256 {
  #h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  #w = new Int32Array(64);
  #tail = new Uint8Array(64);
  #used = 0;
  #length = 0;

  update(bytes) {
    let i = 0;
    const n = bytes.length;
    this.#length += n;
    if (this.#used > 0) {
      const take = Math.min(64 - this.#used, n);
      this.#tail.set(bytes.subarray(0, take), this.#used);
      this.#used += take;
      i = take;
      if (this.#used < 64) return this;
      this.#blocks(this.#tail, 0, 64);
      this.#used = 0;
    }
    const whole = i + ((n - i) & ~63);
    if (whole > i) this.#blocks(bytes, i, whole);
    if (whole < n) {
      this.#tail.set(bytes.subarray(whole), 0);
      this.#used = n - whole;
    }
    return this;
  }

  hex() {
    const bits = this.#length * 8;
    const pad = new Uint8Array((this.#used < 56 ? 64 : 128) - this.#used);
    pad[0] = 0x80;
    const hi = Math.floor(bits / 0x100000000);
    const at = pad.length - 8;
    for (let k = 0; k < 4; k++) {
      pad[at + k] = (hi >>> (24 - 8 * k)) & 0xff;
      pad[at + 4 + k] = (bits >>> (24 - 8 * k)) & 0xff;
    }
    this.#length -= pad.length;
    this.update(pad);
    let out = '';
    for (const v of this.#h) out += (v >>> 0).toString(16).padStart(8, '0');
    return out;
  }

  #blocks(p, from, to) {
    const w = this.#w;
    const h = this.#h;
    let h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    for (let off = from; off < to; off += 64) {
      for (let t = 0; t < 16; t++) {
        const j = off + t * 4;
        w[t] = (p[j] << 24) | (p[j + 1] << 16) | (p[j + 2] << 8) | p[j + 3];
      }
      for (let t = 16; t < 64; t++) {
        const a = w[t - 15], b = w[t - 2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
        w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
      }
      let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, hh = h7;
      for (let t = 0; t < 64; t++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (hh + S1 + (g ^ (e & (f ^ g))) + SHA256_K[t] + w[t]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & b) | (c & (a | b)))) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + hh) | 0;
    }
    h[0] = h0; h[1] = h1; h[2] = h2; h[3] = h3; h[4] = h4; h[5] = h5; h[6] = h6; h[7] = h7;
  }
}

// Set once a worker could not be made or failed: the page's thread hashes from then on.
let noWorkers = typeof Worker === 'undefined';

function createHasher() {
  let worker = null;
  try {
    if (!noWorkers) worker = new Worker(new URL('./sync-hash.js', import.meta.url), { type: 'module' });
  } catch {
    noWorkers = true;
  }
  if (!worker) {
    const h = new Sha256();
    return { update: (bytes) => void h.update(bytes), hex: async () => h.hex(), close() {} };
  }
  let failed = null;
  let done = null;
  worker.onmessage = (e) => done && done.resolve(e.data);
  worker.onerror = (e) => {
    noWorkers = true;
    failed = new Error(`hashing failed: ${e && e.message ? e.message : 'worker error'}`);
    if (done) done.reject(failed);
  };
  return {
    update(bytes) {
      if (failed) throw failed;
      worker.postMessage(bytes, [bytes.buffer]);
    },
    hex() {
      if (failed) return Promise.reject(failed);
      return new Promise((resolve, reject) => {
        done = { resolve, reject };
        worker.postMessage(null);
      });
    },
    close() {
      worker.terminate();
    },
  };
}

// As a worker: bytes to add, then null for the digest.
if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  let h = new Sha256();
  self.onmessage = (e) => {
    if (e.data === null) {
      self.postMessage(h.hex());
      h = new Sha256();
    } else {
      h.update(e.data);
    }
  };
}

export { Sha256, createHasher };
