#include "pkg/pdb/connection.h"

#include <libpq-fe.h>

#include <fmt/format.h>

#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb::detail {

namespace {

constexpr Oid kByteaOid = 17;
constexpr std::string_view kQueryCanceled = "57014";

struct ResultDeleter {
  void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};

Error ResultError(const PGresult* r) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return v ? std::string(v) : std::string();
  };
  PgError e{.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED),
            .Code = field(PG_DIAG_SQLSTATE),
            .Text = field(PG_DIAG_MESSAGE_PRIMARY),
            .Detail = field(PG_DIAG_MESSAGE_DETAIL)};
  if (e.Text.empty()) e.Text = PQresultErrorMessage(r);
  return e;
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const ConnParams& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn) return Unexpected(errors::New("pdb: out of memory opening a connection"));
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err = errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn)));
    PQfinish(conn);
    return Unexpected(err);
  }
  // Server notices ("... does not exist, skipping") are not errors; keep
  // them off the process's stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGcancel* cancel = PQgetCancel(conn);
  return std::unique_ptr<Connection>(new Connection(conn, cancel));
}

Connection::~Connection() {
  if (cancel_) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

bool Connection::Reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Error Connection::ConnError() const { return errors::Errorf("pdb: {}", TrimNewline(PQerrorMessage(conn_))); }

Result<std::string> Connection::Prepared(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
  key.push_back('\0');
  std::vector<Oid> types;
  for (const Param& p : params) {
    types.push_back(p.Binary() ? kByteaOid : 0);
    key.push_back(p.Binary() ? 'b' : 't');
  }
  if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
  std::string name = fmt::format("vorerero_s{}", next_statement_++);
  std::unique_ptr<const pg_result, ResultDeleter> res(
      PQprepare(conn_, name.c_str(), std::string(sql).c_str(), static_cast<int>(types.size()), types.data()));
  if (!res) return Unexpected(ConnError());
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Unexpected(ResultError(res.get()));
  prepared_.emplace(std::move(key), name);
  return name;
}

Result<Rows> Connection::Collect(const Context& ctx) {
  std::shared_ptr<const pg_result> first_error, last;
  while (PGresult* r = PQgetResult(conn_)) {
    std::shared_ptr<const pg_result> res(r, ResultDeleter());
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      last = res;
    } else if (!first_error) {
      first_error = res;
    }
  }
  if (first_error) {
    Error err = ResultError(first_error.get());
    if (ctx.Done() && SQLState(err) == kQueryCanceled) return Unexpected(errors::Wrap(ctx.Err(), "pdb: query"));
    return Unexpected(err);
  }
  if (!last) return Unexpected(ConnError());
  return Rows(std::move(last));
}

Result<Rows> Connection::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (Error err = ctx.Err()) return Unexpected(err);
  // Cancels whatever this connection runs while the context is done; the
  // registration is dropped (and waited for) before the connection moves on.
  OnDoneRegistration cancel_on_done = ctx.OnDone([this] {
    char buf[256];
    if (cancel_) PQcancel(cancel_, buf, sizeof buf);
  });
  int sent;
  if (params.empty()) {
    sent = PQsendQueryParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else {
    auto name = Prepared(sql, params);
    if (!name) {
      if (ctx.Done() && SQLState(name.error()) == kQueryCanceled)
        return Unexpected(errors::Wrap(ctx.Err(), "pdb: query"));
      return Unexpected(name.error());
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.IsNull() ? nullptr : p.Value()->data());
      lengths.push_back(p.IsNull() ? 0 : static_cast<int>(p.Value()->size()));
      formats.push_back(p.Binary() ? 1 : 0);
    }
    sent = PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                               formats.data(), 0);
  }
  if (!sent) return Unexpected(ConnError());
  // A cancel that came between the check above and the send found nothing
  // running on the server; repeat it now that the statement is there.
  if (ctx.Done() && cancel_) {
    char buf[256];
    PQcancel(cancel_, buf, sizeof buf);
  }
  return Collect(ctx);
}

}  // namespace vorerero::pdb::detail
