import { describe, expect, it } from 'vitest';
import { decideDnsPayload } from '@/lib/dns';
import {
  AUTOMATIC_PATH,
  MANUAL_PATH,
  failureText,
  isMissingApp,
  isSuccessStatus,
  registrationBody,
  registrationUrl,
  serverHost,
} from '@/lib/registration';
import { coresValue, footerLines, infoRowValue, rdpBadge, rdpValue } from '@/lib/summary';

const server = { host: 'reg.local.', ip_addr: '192.168.1.170', port: 13579 };

describe('dns::query payload decisions', () => {
  it.each([
    ['Success object', { Success: server }, { kind: 'success', server }],
    ['Success with another port', { Success: { ...server, port: 8080 } }, { kind: 'success', server: { ...server, port: 8080 } }],
    ['Failed', 'Failed', { kind: 'failed' }],
    ['FoundButFailedToConnect', 'FoundButFailedToConnect', { kind: 'found_but_failed' }],
    ['InProgress', 'InProgress', { kind: 'searching' }],
    ['null', null, { kind: 'searching' }],
    ['undefined', undefined, { kind: 'searching' }],
    ['another text', 'failed', { kind: 'searching' }],
    ['object without Success', { Failed: true }, { kind: 'searching' }],
    ['a number', 13579, { kind: 'searching' }],
  ])('%s', (_name, payload, expected) => {
    expect(decideDnsPayload(payload)).toEqual(expected);
  });
});

describe('registration URLs', () => {
  it('automatic URL from the discovered address', () => {
    expect(registrationUrl('10.0.0.7', AUTOMATIC_PATH)).toBe('http://10.0.0.7:13579/api/umir/sys/register/Automatic');
  });

  it.each([
    ['192.168.1.170', 'http://192.168.1.170:13579/api/umir/sys/register/Manual'],
    [' \t192.168.1.170\n ', 'http://192.168.1.170:13579/api/umir/sys/register/Manual'],
    ['0.0.0.0', 'http://0.0.0.0:13579/api/umir/sys/register/Manual'],
    ['Server.Example', 'http://server.example:13579/api/umir/sys/register/Manual'],
    ['regserver.local.', 'http://regserver.local.:13579/api/umir/sys/register/Manual'],
    ['exam-room-7', 'http://exam-room-7:13579/api/umir/sys/register/Manual'],
    ['exam_server', 'http://exam_server:13579/api/umir/sys/register/Manual'],
    ['10.1.2.x', 'http://10.1.2.x:13579/api/umir/sys/register/Manual'],
    ['[fe80::1]', 'http://[fe80::1]:13579/api/umir/sys/register/Manual'],
    ['[::FFFF:10.0.0.1]', 'http://[::ffff:a00:1]:13579/api/umir/sys/register/Manual'],
    // letters outside ASCII: the ASCII form the name resolves by
    ['müller-pc', 'http://xn--mller-pc-65a:13579/api/umir/sys/register/Manual'],
    ['PC-ÉCOLE', 'http://xn--pc-cole-dya:13579/api/umir/sys/register/Manual'],
    [' exam.школа.local ', 'http://exam.xn--80atdl2c.local:13579/api/umir/sys/register/Manual'],
    ['сервер-1', 'http://xn---1-dlclb8dcd:13579/api/umir/sys/register/Manual'],
  ])('accepts %j', (typed, url) => {
    expect(registrationUrl(typed, MANUAL_PATH)).toBe(url);
  });

  it.each([
    ['', 'nothing'],
    ['   ', 'only blanks'],
    ['10.1.2.3/x?y#', 'a path, query and fragment'],
    ['10.1.2.3/', 'a slash'],
    ['host:8080', 'a port'],
    ['10.0.0.1:13579', 'even the right port'],
    ['http://10.0.0.1', 'a scheme'],
    ['user@10.0.0.1', 'a user part'],
    ['10.0.0.1#x', 'a fragment'],
    ['10.0.0.1?x', 'a query'],
    ['10.0.0.1\\x', 'a backslash'],
    ['10.1.2', 'a short IPv4 address the parser would complete'],
    ['10.1.2.3.4', 'five parts'],
    ['10.1.2.256', 'a part above 255'],
    ['010.1.2.3', 'a leading zero the parser would read as octal'],
    ['0x7f.1', 'hexadecimal parts'],
    ['host.123', 'a numeric last label'],
    ['exam room', 'a blank inside'],
    ['-host', 'a label starting with a hyphen'],
    ['a..b', 'an empty label'],
    ['[fe80::1', 'an open bracket'],
    ['fe80::1', 'IPv6 without brackets'],
    ['[fe80::1%25eth0]', 'a zone'],
    ['[10.0.0.1]', 'IPv4 in brackets'],
    ['[:::]', 'a malformed IPv6 address'],
    ['müller-pc:8080', 'a port after a name outside ASCII'],
    ['müller-pc/x', 'a path after a name outside ASCII'],
    ['http://müller-pc', 'a scheme before a name outside ASCII'],
    ['-müller', 'a label outside ASCII starting with a hyphen'],
    ['müller pc', 'a blank inside a name outside ASCII'],
    ['\uff11\uff10.\uff11.\uff12', 'full-width digits the parser would complete to an IPv4 address'],
    ['\uff11\uff12\uff17.\uff10.\uff10.\uff11', 'an IPv4 address in full-width digits'],
    ['x\u200dy', 'a joiner inside a label'],
    ['\u{1f600}', 'a symbol'],
  ])('refuses %j (%s)', (typed) => {
    expect(serverHost(typed)).toBeNull();
    expect(() => registrationUrl(typed, MANUAL_PATH)).toThrow();
  });
});

describe('registration body', () => {
  const record = {
    computer_name: 'EXAM-07',
    mac_address: 'AA:BB:CC:DD:EE:FF',
    os_name: 'Windows',
    os_version: '11 (22631)',
    os_arch: 'x86_64',
    ram_size: '15.84 GB',
    hard_disk_size: '476.34 GB',
    cpu_cores: 8,
    processor_id: 'ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n',
    processor_name: 'Intel "Core" i7\\x',
    serial_number: 'SN\u0001\u001f\b\f\t',
    id: '01890f3e-8c1b-7a4d-9f2e-3b5c6d7e8f90',
    is_rdp: false,
    rdp_id: null,
    installed_app: true,
    app_name: 'Wexa Browser é ж',
  };

  it('is compact JSON with members in the received order and their JSON types', () => {
    const body = registrationBody(record);
    expect(body).toBe(
      '{"computer_name":"EXAM-07","mac_address":"AA:BB:CC:DD:EE:FF","os_name":"Windows","os_version":"11 (22631)",' +
        '"os_arch":"x86_64","ram_size":"15.84 GB","hard_disk_size":"476.34 GB","cpu_cores":8,' +
        '"processor_id":"ProcessorId       \\r\\r\\nBFEBFBFF000906EA  \\r\\r\\n\\r\\r\\n",' +
        '"processor_name":"Intel \\"Core\\" i7\\\\x","serial_number":"SN\\u0001\\u001f\\b\\f\\t",' +
        '"id":"01890f3e-8c1b-7a4d-9f2e-3b5c6d7e8f90","is_rdp":false,"rdp_id":null,"installed_app":true,' +
        '"app_name":"Wexa Browser é ж"}',
    );
  });

  it('posts whatever members arrive, neither adding nor dropping', () => {
    const odd = { z: 1, a: 'x', extra: [1, { b: null }] };
    expect(JSON.parse(registrationBody(odd))).toEqual(odd);
    expect(Object.keys(JSON.parse(registrationBody(odd)))).toEqual(['z', 'a', 'extra']);
  });
});

describe('missing-application test', () => {
  it.each([
    [false, true],
    [0, true],
    ['', true],
    ['0', true],
    [true, false],
    [null, false],
    [undefined, false],
    ['false', false],
    [1, false],
  ])('installed_app %j -> missing %s', (value, missing) => {
    expect(isMissingApp({ installed_app: value })).toBe(missing);
  });
  it('a record without the member is posted', () => {
    expect(isMissingApp({})).toBe(false);
  });
});

describe('status and failure texts', () => {
  it.each([
    [199, false],
    [200, true],
    [201, true],
    [204, true],
    [299, true],
    [300, false],
    [404, false],
    [500, false],
  ])('status %i success %s', (status, ok) => {
    expect(isSuccessStatus(status)).toBe(ok);
  });
  it.each([
    ['an error message', new Error('Registration failed with status: 500'), 'Registration failed with status: 500'],
    ['a type error', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['a rejection text', 'store.json: permission denied', 'store.json: permission denied'],
    ['an empty rejection text', '', ''],
    ['an error with an empty message', new Error(''), 'Error'],
    ['null', null, 'null'],
  ])('%s', (_name, error, text) => {
    expect(failureText(error)).toBe(text);
  });
});

describe('summary values', () => {
  it.each([
    ['absent', undefined, 'N/A'],
    ['null', null, 'N/A'],
    ['empty', '', 'N/A'],
    ['only blanks', ' \t\r\n\u00a0\u2003\ufeff', 'N/A'],
    ['surrounded by blanks', '  EXAM-07 \n', 'EXAM-07'],
    ['inner blanks kept', ' Intel  Core ', 'Intel  Core'],
    ['plain', 'x', 'x'],
  ])('InfoRow value %s', (_name, value, shown) => {
    expect(infoRowValue(value)).toBe(shown);
  });

  it.each([
    [0, '0'],
    [8, '8'],
    [4294967295, '4294967295'],
    [undefined, undefined],
    [null, undefined],
  ])('cpu_cores %j -> %j', (cores, text) => {
    expect(coresValue(cores)).toBe(text);
  });

  it.each([
    [null, 'Unmasked'],
    [undefined, 'Unmasked'],
    ['', 'Unmasked'],
    ['  rdp-7 ', '  rdp-7 '],
    [42, 'Unmasked'],
  ])('rdp_id %j -> %j', (rdpId, shown) => {
    expect(rdpValue(rdpId)).toBe(shown);
  });

  it.each([
    [true, 'REMOTE', true],
    [false, 'SECURE', false],
    [undefined, 'SECURE', false],
    ['true', 'SECURE', false],
    [1, 'SECURE', false],
  ])('is_rdp %j -> %s', (isRdp, word, remote) => {
    expect(rdpBadge(isRdp)).toEqual({ word, remote });
  });

  it.each([
    ['full record', { os_name: 'Windows', os_version: '11 (22631)', os_arch: 'x86_64' }, ['Windows 11 (22631)', 'x86_64 Kernel']],
    ['no record', null, [' ', ' Kernel']],
    ['missing members', { os_name: 'Windows' }, ['Windows ', ' Kernel']],
  ])('footer lines, %s', (_name, record, lines) => {
    expect(footerLines(record)).toEqual(lines);
  });
});
