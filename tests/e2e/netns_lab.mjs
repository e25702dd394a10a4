// Network namespaces for browser tests that need a real path: names carry a
// per-run suffix so that labs of parallel runs do not meet; remove() deletes
// every namespace this lab made (their veth ends go with them).
import { execFileSync } from 'node:child_process';

export const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

export function sh(file, ...args) {
  return execFileSync(file, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 }).toString();
}

export class NetnsLab {
  constructor(prefix) {
    this.tag = (process.pid & 0xffff).toString(16).padStart(4, '0');
    this.prefix = prefix;
    this.namespaces = [];
  }

  // A namespace named prefix + role letter + tag, with its loopback up.
  add(role) {
    const name = `${this.prefix}${role}${this.tag}`;
    sh('ip', 'netns', 'add', name);
    this.namespaces.push(name);
    sh('ip', '-n', name, 'link', 'set', 'lo', 'up');
    return name;
  }

  // A veth pair between two namespaces, each end up with its address/prefix.
  link(nsA, devA, addressA, nsB, devB, addressB) {
    const a = `${devA}${this.tag}`;
    const b = `${devB}${this.tag}`;
    sh('ip', 'link', 'add', a, 'netns', nsA, 'type', 'veth', 'peer', 'name', b, 'netns', nsB);
    for (const [ns, dev, address] of [[nsA, a, addressA], [nsB, b, addressB]]) {
      if (address) sh('ip', '-n', ns, 'addr', 'add', address, 'dev', dev);
      sh('ip', '-n', ns, 'link', 'set', dev, 'up');
    }
    return [a, b];
  }

  remove() {
    for (const name of this.namespaces.reverse()) {
      try {
        sh('ip', 'netns', 'del', name);
      } catch {
        // already gone
      }
    }
    this.namespaces = [];
  }
}
