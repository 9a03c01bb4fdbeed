// A stand-in for Claude Code's release bucket and the vendor's install script, over https
// on 127.0.0.1:0 with a certificate made by `openssl req` (trusted through SSL_CERT_FILE).
//   /install.ps1                      $GCS_BUCKET = "https://127.0.0.1:<port>/b"
//   /b/latest                         the version (or bucket.latest)
//   /b/<v>/manifest.json              {platforms: {<key>: {checksum}}}
//   /b/<v>/<key>/claude               the file, with a strong ETag and Range
// bucket.mode changes the file's answers: {fail503: n}, {status: 404}, {oversize: true},
// {stall: true}, {cutShort: true} (the first answer stops half way), {checksum: '<hex>'},
// {manifestToHttp: true}. bucket.log lists "<method> <path> <range>" per request.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

export function sha256File(file) {
  const h = createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 20);
  for (;;) {
    const n = fs.readSync(fd, buf, 0, buf.length, null);
    if (n === 0) break;
    h.update(buf.subarray(0, n));
  }
  fs.closeSync(fd);
  return h.digest('hex');
}

export async function startBucket({ file, version, platform = `linux-${os.arch() === 'arm64' ? 'arm64' : 'x64'}` }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'claude-bucket-'));
  const keyFile = path.join(dir, 'key.pem');
  const certFile = path.join(dir, 'cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
  if (made.status !== 0) throw new Error('openssl req failed');
  const size = fs.statSync(file).size;
  const digest = sha256File(file);
  const etag = `"${digest.slice(0, 16)}"`;
  const sockets = new Set();
  const bucket = { log: [], mode: {}, latest: version, version, digest, size, certFile, served: 0 };

  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
    bucket.log.push(`${req.method} ${req.url} ${req.headers.range ?? ''}`.trim());
    const m = bucket.mode;
    if (req.url === '/install.ps1') return res.end(`$GCS_BUCKET = "${bucket.base}/"\r\nWrite-Output "x"\r\n`);
    if (req.url === '/b/latest') return res.end(`${bucket.latest}\n`);
    if (req.url === `/b/${version}/manifest.json`) {
      if (m.manifestToHttp) {
        res.writeHead(302, { Location: `http://127.0.0.1:${bucket.port}/b/${version}/manifest.json` });
        return res.end();
      }
      return res.end(JSON.stringify({ version, platforms: { [platform]: { checksum: m.checksum ?? digest, size } } }));
    }
    if (req.url !== `/b/${version}/${platform}/claude`) {
      res.writeHead(404);
      return res.end('not found');
    }
    bucket.served++;
    if (m.fail503 > 0) {
      m.fail503--;
      res.writeHead(503);
      return res.end('busy');
    }
    if (m.status) {
      res.writeHead(m.status);
      return res.end('no');
    }
    if (m.oversize) {
      res.writeHead(200, { 'Content-Length': String(2 ** 30 + 1) });
      return res.write('x');
    }
    if (m.stall) {
      res.writeHead(200, { 'Content-Length': String(size) });
      return res.write(fs.readFileSync(file).subarray(0, 10));
    }
    let start = 0;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (range && req.headers['if-range'] === etag) start = Number(range[1]);
    const headers = { ETag: etag, 'Accept-Ranges': 'bytes', 'Content-Length': String(size - start) };
    if (start > 0) headers['Content-Range'] = `bytes ${start}-${size - 1}/${size}`;
    res.writeHead(start > 0 ? 206 : 200, headers);
    if (m.cutShort) {
      m.cutShort = false;
      const half = Math.floor(size / 2);
      const s = fs.createReadStream(file, { start, end: half - 1 });
      s.on('end', () => res.socket.destroy());
      return s.pipe(res, { end: false });
    }
    fs.createReadStream(file, { start }).pipe(res);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  bucket.port = server.address().port;
  bucket.base = `https://127.0.0.1:${bucket.port}/b`;
  bucket.scriptURL = `https://127.0.0.1:${bucket.port}/install.ps1`;
  bucket.fileRequests = () => bucket.log.filter((l) => l.includes(`/${platform}/claude`));
  bucket.close = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((r) => server.close(r));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return bucket;
}
