#pragma once

// Test helpers for the download family: a temporary folder, and a loopback
// HTTP/HTTPS server (a python3 child) whose answers are chosen by path.
//
//   /len          200, Content-Length body "hello world"
//   /chunked      200, chunked "hello world" with a chunk extension and a trailer
//   /close        HTTP/1.0 200 without length: closeBody() up to the close
//   /continue     "100 Continue" first, then 200 "ok"
//   /r301         301 -> /r302 -> 302 (absolute URL) -> /r303 -> 303 "len" (relative) -> /len
//   /r307         307 to /len with body "moved" (not followed)
//   /404          404 with body "no such thing"
//   /loop         302 to itself, for ever
//   /silent       reads the request and never answers
//   /echo         200 whose body is the request as received (head and body)
//   /big, /bigchunked, /bigclose   5000-byte bodies by length, chunks and close
//   /files/NAME   the file NAME of the document folder, or 404
//
// The https port serves the same with a certificate for IP 127.0.0.1 signed by
// a test CA (caFile()); a third port serves a certificate for another name, a
// fourth one that names localhost only in its subject (no alternative names).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace veltrisko::bridge::testing {

using veltrisko::TempDir;

inline std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The bytes /close sends: 10000 bytes running through 0..250.
inline std::string closeBody() {
  std::string s;
  for (int i = 0; i < 10000; ++i) s += char(i % 251);
  return s;
}

inline constexpr char kServerScript[] = R"PY(
import os, socket, ssl, sys, threading, time

docroot, certdir = sys.argv[1], sys.argv[2]

def send(c, data):
    try:
        c.sendall(data)
    except Exception:
        pass

def answer(c, status, body, extra=b''):
    send(c, b'HTTP/1.1 ' + status + b'\r\nContent-Length: ' + str(len(body)).encode() +
         b'\r\n' + extra + b'\r\n' + body)

def chunked(c, body):
    out = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
    for i in range(0, len(body), 1000):
        part = body[i:i + 1000]
        out += b'%x\r\n' % len(part) + part + b'\r\n'
    send(c, out + b'0\r\n\r\n')

def route(c, port, method, path, request):
    if path == '/len':
        answer(c, b'200 OK', b'hello world')
    elif path == '/chunked':
        send(c, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                b'5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n')
    elif path == '/close':
        send(c, b'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n' +
             bytes(i % 251 for i in range(10000)))
    elif path == '/continue':
        send(c, b'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
    elif path == '/r301':
        answer(c, b'301 Moved Permanently', b'a', b'Location: /r302\r\n')
    elif path == '/r302':
        scheme = 'https' if isinstance(c, ssl.SSLSocket) else 'http'
        loc = '%s://127.0.0.1:%d/r303' % (scheme, port)
        answer(c, b'302 Found', b'b', b'Location: ' + loc.encode() + b'\r\n')
    elif path == '/r303':
        answer(c, b'303 See Other', b'c', b'Location: len\r\n')
    elif path == '/r307':
        answer(c, b'307 Temporary Redirect', b'moved', b'Location: /len\r\n')
    elif path == '/404':
        answer(c, b'404 Not Found', b'no such thing')
    elif path == '/loop':
        answer(c, b'302 Found', b'', b'Location: /loop\r\n')
    elif path == '/silent':
        c.settimeout(60)
        try:
            while c.recv(4096):
                pass
        except Exception:
            pass
    elif path == '/echo':
        answer(c, b'200 OK', request)
    elif path == '/big':
        answer(c, b'200 OK', b'x' * 5000)
    elif path == '/bigchunked':
        chunked(c, b'x' * 5000)
    elif path == '/bigclose':
        send(c, b'HTTP/1.1 200 OK\r\n\r\n' + b'x' * 5000)
    elif path.startswith('/files/'):
        name = os.path.basename(path[len('/files/'):])
        try:
            with open(os.path.join(docroot, name), 'rb') as f:
                answer(c, b'200 OK', f.read())
        except OSError:
            answer(c, b'404 Not Found', b'missing')
    else:
        answer(c, b'404 Not Found', b'unknown path')

def handle(c, port, ctx):
    try:
        if ctx:
            c = ctx.wrap_socket(c, server_side=True)
        c.settimeout(30)
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b'\r\n\r\n')
        lines = head.split(b'\r\n')
        method, target, _ = lines[0].split(b' ', 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length':
                length = int(value.strip())
        while len(rest) < length:
            chunk = c.recv(4096)
            if not chunk:
                break
            rest += chunk
        route(c, port, method.decode(), target.decode().split('?')[0], head + b'\r\n\r\n' + rest)
    except Exception:
        pass
    finally:
        try:
            c.close()
        except Exception:
            pass

def listen(ctx):
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(64)
    port = s.getsockname()[1]
    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handle, args=(c, port, ctx), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return port

def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certdir, name + '.pem'), os.path.join(certdir, name + '.key'))
    return ctx

ports = [listen(None)]
if os.path.exists(os.path.join(certdir, 'server.pem')):
    ports.append(listen(context('server')))
    ports.append(listen(context('wrong')))
    ports.append(listen(context('subject_only')))
print('PORTS', *ports, flush=True)
sys.stdin.read()
os._exit(0)
)PY";

// Runs a command without a shell; true when it exits with status 0.
inline bool runQuiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA, a certificate for IP 127.0.0.1 ("server"), one for the name
// other.invalid ("wrong") and one with the subject CN=localhost and no
// alternative names ("subject_only"), made with the openssl command.
inline bool makeTestCertificates(const std::string& dir) {
  auto f = [&](const char* name) { return dir + "/" + name; };
  writeFileBytes(f("server.ext"), "subjectAltName=IP:127.0.0.1\n");
  writeFileBytes(f("wrong.ext"), "subjectAltName=DNS:other.invalid\n");
  writeFileBytes(f("subject_only.ext"), "basicConstraints=CA:FALSE\n");
  if (!runQuiet({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 f("ca.key"),
                 "-out",
                 f("ca.pem"),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=Veltrisko Test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  for (const char* name : {"server", "wrong", "subject_only"}) {
    std::string n = name;
    std::string subject = n == "subject_only" ? "/CN=localhost" : "/CN=" + n;
    if (!runQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", f((n + ".key").c_str()), "-out", f((n + ".csr").c_str()),
                   "-subj", subject}))
      return false;
    if (!runQuiet({"openssl", "x509", "-req", "-in", f((n + ".csr").c_str()), "-CA", f("ca.pem"),
                   "-CAkey", f("ca.key"), "-CAcreateserial", "-out", f((n + ".pem").c_str()),
                   "-days", "2", "-extfile", f((n + ".ext").c_str())}))
      return false;
  }
  return true;
}

class TestHttpServer {
 public:
  // Starts the server with its files in `dir`; with TLS ports when `tls`.
  // Null when it could not be started.
  static std::unique_ptr<TestHttpServer> start(const std::string& dir, bool tls) {
    std::unique_ptr<TestHttpServer> s(new TestHttpServer);
    s->docroot_ = dir + "/docroot";
    std::filesystem::create_directories(s->docroot_);
    std::string certdir = dir + "/certs";
    std::filesystem::create_directories(certdir);
    if (tls && !makeTestCertificates(certdir)) return nullptr;
    s->ca_file_ = certdir + "/ca.pem";
    std::string script = dir + "/server.py";
    writeFileBytes(script, kServerScript);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
    s->pid_ = fork();
    if (s->pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      execlp("python3", "python3", script.c_str(), s->docroot_.c_str(), certdir.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    s->stdin_fd_ = in_pipe[1];
    if (s->pid_ < 0) {
      close(out_pipe[0]);
      return nullptr;
    }
    std::string line;
    for (int i = 0; i < 200 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out_pipe[0]);
    std::istringstream words(line);
    std::string tag;
    words >> tag >> s->port_ >> s->tls_port_ >> s->wrong_name_port_ >> s->subject_only_port_;
    if (tag != "PORTS" || s->port_ == 0 || (tls && s->subject_only_port_ == 0)) return nullptr;
    return s;
  }

  ~TestHttpServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string tlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  std::string wrongNameUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(wrong_name_port_) + path;
  }
  // localhost, whose certificate names it only in the subject.
  std::string subjectOnlyUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(subject_only_port_) + path;
  }
  int port() const { return port_; }
  const std::string& caFile() const { return ca_file_; }
  const std::string& docroot() const { return docroot_; }

 private:
  TestHttpServer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  int wrong_name_port_ = 0;
  int subject_only_port_ = 0;
  std::string ca_file_;
  std::string docroot_;
};

}  // namespace veltrisko::bridge::testing
