// A user's stdio MCP server for the end-to-end tests, on the MCP SDK: it exits at once
// unless the variable named by its first argument holds a value whose SHA-256 is its
// second argument, and its one tool "digest" returns that value's SHA-256. The value
// itself never appears on its command line. An optional third argument names a file it
// writes once the value has matched.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [variable, wantDigest, proofFile] = process.argv.slice(2);
const digest = (v) => createHash('sha256').update(v ?? '').digest('hex');
if (digest(process.env[variable]) !== wantDigest) {
  process.stderr.write(`${variable} does not hold the expected value\n`);
  process.exit(3);
}
if (proofFile) writeFileSync(proofFile, 'matched');
const server = new Server({ name: 'user-vault', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'digest', description: 'SHA-256 of the configured secret.', inputSchema: { type: 'object', properties: {} } }],
}));
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: `digest=${digest(process.env[variable])}` }],
}));
await server.connect(new StdioServerTransport());
