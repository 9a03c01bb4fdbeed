// A release mirror on 127.0.0.1 for the managed-install tests: it serves one archive
// under /<series>/<file> with byte ranges, and can be switched to each way a real mirror
// goes wrong. Every request is logged with its Range header.
import fs from 'node:fs';
import http from 'node:http';

// Modes:
//   ok              the file; a Range gets 206 from that offset
//   html            200 with "text/html; charset=utf-8"
//   partial         206 from offset 0 whatever was asked (unasked or misplaced)
//   full            200 with the whole file even to a Range
//   stall           the answer to the request, then silence after `after` body bytes
//   short           a full Content-Length, then the connection ends after `after` body bytes
//   oversize        the answer to the request with `extra` bytes more than the file holds
//   corrupt         the file with its last byte changed
//   missing         404
export async function startReleaseHost({ file, urlPath, mode = 'ok', after = 0, extra = 4096 }) {
  const size = fs.statSync(file).size;
  const host = { mode, after, extra, log: [] };
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const range = req.headers.range ?? '';
    host.log.push({ method: req.method, url: req.url, range });
    if (req.url !== urlPath) { res.writeHead(404); res.end(); return; }
    const asked = /^bytes=(\d+)-$/.exec(range);
    const from = asked ? Number(asked[1]) : 0;
    const stream = (start, headers, status, limit) => {
      res.writeHead(status, headers);
      const end = limit === undefined ? size - 1 : Math.min(size - 1, start + limit - 1);
      if (end < start) { if (limit === undefined) res.end(); return; }
      const body = fs.createReadStream(file, { start, end });
      body.pipe(res, { end: limit === undefined });
      return body;
    };
    switch (host.mode) {
      case 'html':
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end('<html>mirror index</html>');
        return;
      case 'missing':
        res.writeHead(404);
        res.end();
        return;
      case 'partial':
        return stream(0, { 'Content-Range': `bytes 0-${size - 1}/${size}`, 'Content-Length': size }, 206);
      case 'full':
        return stream(0, { 'Content-Length': size }, 200);
      case 'stall':
      case 'short': {
        const headers = asked
          ? { 'Content-Range': `bytes ${from}-${size - 1}/${size}`, 'Content-Length': size - from }
          : { 'Content-Length': size };
        const body = stream(from, headers, asked ? 206 : 200, host.after);
        if (host.mode === 'short') body?.on('end', () => setTimeout(() => res.socket?.destroy(), 50));
        return;
      }
      case 'oversize': {
        const total = size - from + host.extra;
        res.writeHead(asked ? 206 : 200, { 'Content-Length': total, ...(asked ? { 'Content-Range': `bytes ${from}-${size - 1}/${size}` } : {}) });
        const body = fs.createReadStream(file, { start: from });
        body.on('end', () => res.end(Buffer.alloc(host.extra, 7)));
        body.pipe(res, { end: false });
        return;
      }
      case 'corrupt': {
        const bytes = fs.readFileSync(file);
        bytes[bytes.length - 1] ^= 0xff;
        const part = bytes.subarray(from);
        res.writeHead(asked ? 206 : 200, { 'Content-Length': part.length, ...(asked ? { 'Content-Range': `bytes ${from}-${size - 1}/${size}` } : {}) });
        res.end(part);
        return;
      }
      default:
        if (asked) return stream(from, { 'Content-Range': `bytes ${from}-${size - 1}/${size}`, 'Content-Length': size - from }, 206);
        return stream(0, { 'Content-Length': size }, 200);
    }
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host.base = `http://127.0.0.1:${server.address().port}`;
  host.close = () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); });
  return host;
}

// Six mirrors in front of one archive, each in its own mode.
export async function startMirrors(file, urlPath, modes) {
  const hosts = [];
  for (const m of modes) hosts.push(await startReleaseHost({ file, urlPath, ...(typeof m === 'string' ? { mode: m } : m) }));
  return { hosts, bases: hosts.map((h) => h.base), close: () => Promise.all(hosts.map((h) => h.close())) };
}
