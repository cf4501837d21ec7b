#!/usr/bin/env python3
"""Real mail clients through zem-host against real servers.

A private Dovecot (POP3, started by dovecot_start.sh, state under a
temporary folder) and an accept-all aiosmtpd sink; curl and Python's poplib
and smtplib as clients; zem-host in between with mail filtering enabled,
once with a policy that cuts .exe attachments and once with one that
replaces them. Every message without one must arrive byte-identical to what
the same client gets without zem-host; a message with one must arrive
without it (cut) or with the replacement (replace), and parse.

usage: mail_real_clients.py ZEM_HOST_BINARY
Exit status 0 when every check holds, 77 when a server is not installed."""
import email
import email.policy
import os
import poplib
import shutil
import smtplib
import subprocess
import sys
import tempfile
from e2e_kit import check, free_port, report, start_proxy, wait_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


PLAIN = (b'From: alice@example.org\r\nTo: bob@example.org\r\nSubject: plain\r\n\r\n'
         b'Hello Bob,\r\n.a line starting with a dot\r\n.\r\n..\r\nBye.\r\n')
EXE_BYTES = b'MZ\x90\x00' + bytes(range(256)) * 8
WITH_EXE = (b'From: alice@example.org\r\nTo: bob@example.org\r\nSubject: tool\r\nMIME-Version: 1.0\r\n'
            b'Content-Type: multipart/mixed; boundary="zzb"\r\n\r\n--zzb\r\nContent-Type: text/plain\r\n\r\n'
            b'the tool is attached\r\n--zzb\r\nContent-Type: application/octet-stream; name="tool.exe"\r\n'
            b'Content-Disposition: attachment; filename="tool.exe"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
            email.base64mime.body_encode(EXE_BYTES, maxlinelen=76).replace('\n', '\r\n').encode() +
            b'--zzb--\r\n')

POLICIES = {
    'cut': '{"attachments": [{"name": "*.exe", "action": "cut"}]}',
    'replace': '{"attachments": [{"name": "*.exe", "action": "replace", "body": "removed by policy\\r\\n", '
               '"new_name": "removed.txt"}]}',
}


def start_mail_proxy(binary, upstream, work, name):
    """zem-host with mail filtering on and the policy the name starts with
    ("cut-pop3": POLICIES['cut'])."""
    return start_proxy(binary, upstream, work, name, POLICIES[name.split('-')[0]], mail=True)


def parts(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    return [(p.get_filename(), p.get_payload(decode=True)) for p in msg.walk() if not p.is_multipart()]


def check_filtered(raw, how, what):
    got = parts(raw)
    names = [n for n, _ in got]
    check(any(n is None and b.rstrip() == b'the tool is attached' for n, b in got), what + ': the text part arrived')
    check('tool.exe' not in names and EXE_BYTES not in raw, what + ': the executable did not arrive')
    if how == 'replace':
        check(('removed.txt', b'removed by policy\r\n') in got, what + ': the replacement arrived')
    else:
        check(len(got) == 1, what + ': only the text part is left')


def pop3_retr(port, n):
    c = poplib.POP3('127.0.0.1', port, timeout=20)
    c.user('test')
    c.pass_('test')
    _, lines, _ = c.retr(n)
    c.quit()
    return b'\r\n'.join(lines) + b'\r\n'


def curl(*args, stdin=None):
    r = subprocess.run(['curl', '-s', '-S', '--max-time', '20', *args], input=stdin, capture_output=True)
    return r.returncode, r.stdout


def pop3_checks(binary, work):
    state = os.path.join(work, 'dovecot')
    new = os.path.join(state, 'home', 'test', 'Maildir', 'new')
    os.makedirs(new)
    for i, m in enumerate((PLAIN, WITH_EXE)):
        with open(os.path.join(new, '%d.%d.host' % (1000 + i, i)), 'wb') as f:
            f.write(m)
    port = free_port()
    dovecot = subprocess.Popen(['sh', os.path.join(HERE, 'dovecot_start.sh'), state, str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        if not wait_port(port):
            check(False, 'dovecot started')
            return
        direct = {n: pop3_retr(port, n) for n in (1, 2)}
        curl_direct = {n: curl('pop3://test:test@127.0.0.1:%d/%d' % (port, n))[1] for n in (1, 2)}
        curl_direct['list'] = curl('pop3://test:test@127.0.0.1:%d/' % port)[1]
        check(parts(direct[2])[1][1] == EXE_BYTES, 'dovecot serves the executable unfiltered')
        for how in ('cut', 'replace'):
            proxy, pport = start_mail_proxy(binary, port, work, how + '-pop3')
            try:
                check(pop3_retr(pport, 1) == direct[1], how + ': poplib plain message byte-identical')
                check_filtered(pop3_retr(pport, 2), how, how + ': poplib RETR 2')
                rc, got = curl('pop3://test:test@127.0.0.1:%d/1' % pport)
                check(rc == 0 and got == curl_direct[1], how + ': curl plain message byte-identical')
                rc, got = curl('pop3://test:test@127.0.0.1:%d/2' % pport)
                check(rc == 0, how + ': curl RETR 2 succeeded')
                check_filtered(got, how, how + ': curl RETR 2')
                rc, got = curl('pop3://test:test@127.0.0.1:%d/' % pport)
                check(rc == 0 and got == curl_direct['list'], how + ': curl LIST byte-identical')
            finally:
                proxy.terminate()
                proxy.wait()
            with open(os.path.join(work, how + '-pop3.jsonl')) as f:
                log = f.read()
            check('mail_check_mail_attach' in log, how + ': the event log holds the attachment verdict')
            check('http_notify_mail_message_start' in log and 'http_notify_mail_message_info' in log,
                  how + ': the event log holds the messages')
    finally:
        dovecot.terminate()
        dovecot.wait()


def smtp_checks(binary, work):
    from aiosmtpd.controller import Controller

    stored = []

    class Sink:
        async def handle_DATA(self, server, session, envelope):
            stored.append(envelope.original_content)
            return '250 OK'

    port = free_port()
    ctl = Controller(Sink(), hostname='127.0.0.1', port=port)
    ctl.start()
    try:
        def send_smtplib(p, msg):
            with smtplib.SMTP('127.0.0.1', p, timeout=20) as s:
                s.sendmail('alice@example.org', ['bob@example.org'], msg)
            return stored[-1]

        def send_curl(p, msg):
            rc, _ = curl('smtp://127.0.0.1:%d' % p, '--mail-from', 'alice@example.org', '--mail-rcpt',
                         'bob@example.org', '--upload-file', '-', stdin=msg)
            check(rc == 0, 'curl smtp upload succeeded')
            return stored[-1] if stored else b''

        direct_lib = send_smtplib(port, PLAIN)
        direct_curl = send_curl(port, PLAIN)
        for how in ('cut', 'replace'):
            proxy, pport = start_mail_proxy(binary, port, work, how + '-smtp')
            try:
                check(send_smtplib(pport, PLAIN) == direct_lib, how + ': smtplib plain message byte-identical')
                check_filtered(send_smtplib(pport, WITH_EXE), how, how + ': smtplib message with .exe')
                check(send_curl(pport, PLAIN) == direct_curl, how + ': curl plain message byte-identical')
                check_filtered(send_curl(pport, WITH_EXE), how, how + ': curl message with .exe')
            finally:
                proxy.terminate()
                proxy.wait()
            with open(os.path.join(work, how + '-smtp.jsonl')) as f:
                log = f.read()
            check('mail_check_mail_attach' in log, how + ': the SMTP event log holds the attachment verdict')
    finally:
        ctl.stop()


def main():
    binary = sys.argv[1]
    if not os.path.exists('/usr/sbin/dovecot') or not os.path.exists('/usr/lib/dovecot/pop3'):
        print('SKIP: dovecot-pop3d is not installed (scripts/setup.sh installs it)')
        return 77
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        print('SKIP: python3-aiosmtpd is not installed (scripts/setup.sh installs it)')
        return 77
    work = tempfile.mkdtemp(prefix='zem-mail-')
    try:
        pop3_checks(binary, work)
        smtp_checks(binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report()


if __name__ == '__main__':
    sys.exit(main())
