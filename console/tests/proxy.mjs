// A TCP relay between the browser and the broker's WebSockets listener, for
// a link that stalls (bytes held, the connections left open) or goes down
// (every connection cut, new ones refused).
import { createServer, connect } from 'node:net';

export async function startRelay(targetPort) {
  const pairs = new Set();
  let mode = 'pass';
  const server = createServer((inbound) => {
    if (mode === 'down') return inbound.destroy();
    const outbound = connect(targetPort, '127.0.0.1');
    const pair = { inbound, outbound };
    pairs.add(pair);
    inbound.pipe(outbound);
    outbound.pipe(inbound);
    const drop = () => {
      pairs.delete(pair);
      inbound.destroy();
      outbound.destroy();
    };
    inbound.on('close', drop).on('error', drop);
    outbound.on('close', drop).on('error', drop);
    if (mode === 'stalled') hold(pair);
  });
  // Paused streams stop reading: what the browser sends stays in the
  // sockets' buffers, and nothing comes back.
  const hold = ({ inbound, outbound }) => {
    inbound.pause();
    outbound.pause();
  };
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    stall() {
      mode = 'stalled';
      for (const pair of pairs) hold(pair);
    },
    down() {
      mode = 'down';
      for (const { inbound } of pairs) inbound.destroy();
    },
    pass() {
      mode = 'pass';
      for (const { inbound, outbound } of pairs) {
        inbound.resume();
        outbound.resume();
      }
    },
    close: () => new Promise((resolve) => {
      for (const { inbound } of pairs) inbound.destroy();
      server.close(resolve);
    }),
  };
}
