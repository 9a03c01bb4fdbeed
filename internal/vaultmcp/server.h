// The vault's stdio MCP server: one JSON-RPC request per line in, one response line out,
// handled strictly one after another on the caller's thread. It answers initialize,
// tools/list, tools/call and ping with ten note tools, five of which write; a read-only
// vault offers only the five that read. Tool failures are tool results with isError,
// never protocol errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp {

// A request line longer than this is answered with an error instead of being read into
// memory; the server goes on with the next line.
inline constexpr size_t kMaxRequestLine = mcpwire::kMaxRequestLine;

// Where requests come from; read answers 0 at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status write(std::string_view data) = 0;
};

// A file descriptor as either end, for the process's standard input and output.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status write(std::string_view data) override;

 private:
  int fd_;
};

class Server {
 public:
  Server(Vault vault, Reader& in, Writer& out) : vault_(std::move(vault)), in_(in), out_(out) {}

  // Serves until the input ends (no error) or cannot be read or written (the error).
  base::Status Run();

  mcpwire::Response handle(const mcpwire::Request& req) const;
  std::string instructions() const;
  base::Json tools() const;
  base::Result<std::string> call(std::string_view name, const base::Json& args) const;

  const Vault& vault() const { return vault_; }

 private:
  base::Status handleLine(std::string_view line);

  Vault vault_;
  Reader& in_;
  Writer& out_;
};

// A number argument: JSON numbers truncated toward zero, strings read as a leading
// decimal integer; 0 or less gives the default; above a maximum (when not 0) gives it.
int64_t argInt(const base::Json& args, std::string_view key, int64_t def, int64_t max);
std::string describeFolder(const Vault& v, std::string_view folder);
std::string formatSize(int64_t bytes);

}  // namespace kavrino::vaultmcp
