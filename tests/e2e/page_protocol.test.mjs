// The page's reading of agent messages and result texts, on messages in the
// exact form the agent sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  command, parseMessage, keyMap, buildSpec, parseRoute, parseFirewall, packetListSummary,
} from '../../web/tarn-protocol.mjs';

test('commands carry the field starts the agent reads', () => {
  const cases = [
    [['09', '500', '999', '249'], '!!010100024909020023500999'],
    [['10', '127.0.0.1:8080', '/vantor/index.html?dh=127.0.0.1:8080'],
      '!!010100000010020034127.0.0.1:8080/vantor/index.html?dh=127.0.0.1:8080'],
    [['12', 'testtype=speed'], '!!010100000012020000testtype=speed'],
    [['08'], '!!010100000008000000'],
  ];
  for (const [args, expected] of cases) assert.equal(command(...args), expected);
});

test('agent messages split into code, type and fields', () => {
  const cases = [
    // text, code, type, field 1, field 2
    ['%%0301000249010200005.60', '249', '01', '5.60', ''],
    ['%%010100010401020023042cbw=900&d=u', '104', '01', '042', 'cbw=900&d=u'],
    ['%%010100010401020025tt=cpd=down', '104', '01', 'tt=cp', 'd=down'],
    ['%%010100010401020000100', '104', '01', '100', ''],
    ['%%010100010100000000', '101', '00', '', ''],
    ['%%010100010100020000ptbt=3', '101', '00', 'ptbt=3', ''],
    ['%%010100055101020030An update!http://x/y', '551', '01', 'An update!', 'http://x/y'],
    // A field start past the end gives an empty field, as in the agent.
    ['%%010100010401020099042', '104', '01', '042', ''],
  ];
  for (const [text, code, type, field1, field2] of cases) {
    const m = parseMessage(text);
    assert.deepEqual([m.code, m.type, m.field1, m.field2], [code, type, field1, field2], text);
  }
  for (const text of ['Speed test created', 'Test Params: !!0101...', '%%01010001040102002', '%%0101000104010200x3abc'])
    assert.equal(parseMessage(text), null, text);
});

test('result keys: first value wins, values keep their "=" and an empty value stays', () => {
  const map = keyMap('&dir=d&bw=1200&bw=9&sa=20,3,10.5,100.0;&sas=&x');
  assert.equal(map.get('bw'), '1200');
  assert.equal(map.get('sa'), '20,3,10.5,100.0;');
  assert.equal(map.get('sas'), '');
  assert.equal(map.get('x'), '');
  assert.equal(keyMap('&ad=a=b').get('ad'), 'a=b');
});

test('a specification refuses separators inside values and leaves out empty ones', () => {
  const ok = buildSpec('speed', [['testtime', ' 3000 '], ['uptype', ''], ['testto', '127.0.0.1:8080']]);
  assert.deepEqual(ok, { spec: 'testtype=speed&testtime=3000&testto=127.0.0.1:8080', bad: [] });
  const bad = buildSpec('speed', [['testtime', '1&testtype=voip'], ['numsockets', '1,2'], ['a=b', '1'], ['rbr', '1']]);
  assert.deepEqual(bad, { spec: 'testtype=speed&rbr=1', bad: ['testtime', 'numsockets', 'a=b'] });
});

test('route results: the head keys and one row per hop', () => {
  const route = parseRoute('bi=no&dir=from&address=198.18.0.2&pph=3&hopdata=' +
    '0,198.18.1.1,0,2,3,1,0,gw,-,-,0;1,---,1,0,0,0,100,-,-,-,0;');
  assert.deepEqual([route.bidirectional, route.direction, route.address, route.pingsPerHop],
    ['no', 'from', '198.18.0.2', '3']);
  assert.deepEqual(route.hops, [
    ['0', '198.18.1.1', '0', '2', '3', '1', '0', 'gw', '-', '-', '0'],
    ['1', '---', '1', '0', '0', '0', '100', '-', '-', '-', '0'],
  ]);
  assert.deepEqual(parseRoute('bi=yes&dir=to&address=a&pph=7').hops, []);
});

test('firewall results: open and blocked ports with their protocol', () => {
  const result = parseFirewall('op=80:TCP;53:UDP&bp=81:TCP&popen=2&pblock=1');
  assert.deepEqual(result.ports, [
    { port: '80', protocol: 'TCP', state: 'open' },
    { port: '53', protocol: 'UDP', state: 'open' },
    { port: '81', protocol: 'TCP', state: 'blocked' },
  ]);
  assert.deepEqual([result.open, result.blocked], ['2', '1']);
  assert.deepEqual(parseFirewall('op=&bp=&popen=0&pblock=0').ports, []);
});

test('VoIP per-packet lists count lost and missing packets', () => {
  assert.deepEqual(packetListSummary('0.00,-,?,1.20'), { error: false, packets: 4, lost: 1, missing: 1, received: 2 });
  assert.deepEqual(packetListSummary('error'), { error: true });
  assert.equal(packetListSummary(undefined), null);
});
