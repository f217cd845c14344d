/*
 * Wraps a libnftables context behind NftablesSession. open creates the context and redirects its
 * error and output messages into memory buffers. Each command method passes text to the library
 * and turns the return code into a Status through Context::result. Context owns the nft_ctx and
 * frees it when destroyed.
 */
#include "platform/nftables_session.h"

#include <nftables/libnftables.h>

namespace veltrisko {

struct NftablesSession::Context {
  nft_ctx* ctx = nullptr;
  ~Context() {
    if (ctx) nft_ctx_free(ctx);
  }
  // A non-zero rc becomes an ioError naming `what`, followed by the buffered error text with
  // trailing newlines and blanks removed, or "failed" when that buffer is empty.
  Status result(int rc, std::string_view what) {
    if (rc == 0) return Status::ok();
    std::string error = nft_ctx_get_error_buffer(ctx);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return Status::ioError(std::string(what) + ": " + (error.empty() ? "failed" : error));
  }
};

NftablesSession::NftablesSession(std::unique_ptr<Context> context) : context_(std::move(context)) {}
NftablesSession::~NftablesSession() = default;

Result<std::unique_ptr<NftablesSession>> NftablesSession::open() {
  auto context = std::make_unique<Context>();
  context->ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!context->ctx) return Status::unavailable("nftables: no context");
  // Messages are kept for the Status instead of going to standard error.
  nft_ctx_buffer_error(context->ctx);
  nft_ctx_buffer_output(context->ctx);
  // new rather than make_unique, because the constructor is private.
  return std::unique_ptr<NftablesSession>(new NftablesSession(std::move(context)));
}

Status NftablesSession::runFile(const std::string& path) {
  return context_->result(nft_run_cmd_from_filename(context_->ctx, path.c_str()), path);
}

Status NftablesSession::run(std::string_view commands) {
  std::string text(commands);
  // The copy supplies the null-terminated string the C interface needs, since a string_view need
  // not end in one.
  return context_->result(nft_run_cmd_from_buffer(context_->ctx, text.c_str()), "nftables");
}

Result<std::string> NftablesSession::list(std::string_view command) {
  std::string text(command);
  Status status = context_->result(nft_run_cmd_from_buffer(context_->ctx, text.c_str()), text);
  if (!status.isOk()) return status;
  // The output buffer is read only after the command succeeded.
  return std::string(nft_ctx_get_output_buffer(context_->ctx));
}

}  // namespace veltrisko
