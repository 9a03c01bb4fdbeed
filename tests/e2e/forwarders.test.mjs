// The POST routes that hand a JSON object to the desktop connection. No desktop is
// connected here, so each logs that nothing could be sent.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';

const FORWARDERS = {
  '/path-mapping': 'path_mapping',
  '/kavrino-actions-cost': 'kavrino_actions_cost',
  '/sourcecontrol-state': 'sourcecontrol_state',
  '/playtest-script': 'playtest_script',
  '/playtest-script-update': 'playtest_script_update',
  '/playtest-event': 'playtest_event',
  '/command-output': 'command_output',
  '/blender-preview': 'blender_preview',
  '/chat-image': 'chat_image',
  '/render-gallery': 'render_gallery',
};

describe('forwarders', () => {
  let server;
  let post;
  before(async () => {
    server = await startServer();
    const headers = ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'];
    post = (path, body, method = 'POST') => server.request({ method, path, headers, body });
  });
  after(() => server?.close());

  const failedSend = (type) => `Failed to send ${type} to WebSocket: no active WebSocket connection`;

  for (const [path, type] of Object.entries(FORWARDERS)) {
    test(`${path} forwards as ${type}`, async () => {
      const res = await post(path, '{"a":1,"type":"x"}');
      assert.notEqual(res.status, 400, res.body);
      await server.waitForLog(failedSend(type));
    });
  }

  // The poster must be able to tell that its event reached no one.
  test('answers 503 with the cause when no desktop is connected', async () => {
    for (const path of Object.keys(FORWARDERS)) {
      const res = await post(path, '{"a":1,"type":"x"}');
      assert.equal(res.status, 503, path);
      assert.deepEqual(JSON.parse(res.body), { success: false, error: 'no active WebSocket connection' }, path);
    }
  });

  const notObjects = ['null', '[1]', '"s"', '3', 'not json', '', '{"a":1} {"b":2}'];
  for (const body of notObjects) {
    test(`rejects body ${JSON.stringify(body)}`, async () => {
      const res = await post('/path-mapping', body);
      assert.equal(res.status, 400);
      assert.equal(res.body, 'Invalid JSON object\n');
    });
  }

  test('accepts invalid UTF-8 inside a string and stays up', async () => {
    await server.sync();
    const before = server.countLines(failedSend('command_output'));
    const body = Buffer.concat([Buffer.from('{"note":"'), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from('","type":"x"}')]);
    const res = await post('/command-output', body);
    assert.notEqual(res.status, 400, res.body);
    await server.sync();
    assert.equal(server.countLines(failedSend('command_output')), before + 1);
    assert.equal((await server.request({ path: '/health' })).status, 200);
  });

  for (const method of ['GET', 'PUT']) {
    test(`${method} is not allowed`, async () => {
      const res = await post('/path-mapping', method === 'GET' ? undefined : '{}', method);
      assert.equal(res.status, 405);
      assert.equal(res.body, 'Method not allowed\n');
    });
  }
});
