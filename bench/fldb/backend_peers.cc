// The peer libraries. Keys that carry several phrases per code use the code,
// a zero byte and the phrase where the library has no duplicate keys.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <marisa.h>
#include <sqlite3.h>

#include "backend_fldb.h"

namespace vexa::fldb::bench {
namespace {

// Stores each code and phrase as one key of a static trie, so counting phrases means enumerating
// keys. The trie cannot change once built, hence Write's false.
class MarisaBackend : public Backend {
 public:
  std::string name() const override { return "marisa"; }
  void Build(const Corpus& corpus, const std::string& dir) override {
    marisa::Keyset keys;
    for (const Entry& e : corpus.entries) {
      // Adding a char appends one real zero byte: "ni" and "x" give four bytes. The size must be
      // passed along, since the key contains a zero.
      const std::string k = e.code + '\0' + e.phrase;
      keys.push_back(k.data(), k.size());
    }
    marisa::Trie trie;
    trie.build(keys);
    trie.save((dir + "/lex.marisa").c_str());
  }
  void Open(const std::string& dir) override {
    trie_ = std::make_unique<marisa::Trie>();
    trie_->mmap((dir + "/lex.marisa").c_str());
  }
  void Close() override { trie_.reset(); }
  size_t Exact(const std::string& code) override {
    // The closing zero byte keeps longer codes out: "ni" plus zero matches the phrases of "ni" but
    // not those of "nihao". The agent refers to k without copying it, so k must outlive the
    // search.
    const std::string k = code + '\0';
    marisa::Agent agent;
    agent.set_query(k.data(), k.size());
    size_t n = 0;
    while (trie_->predictive_search(agent)) ++n;
    return n;
  }
  size_t PrefixPage(const std::string& prefix, size_t limit) override {
    marisa::Agent agent;
    agent.set_query(prefix.data(), prefix.size());
    size_t n = 0;
    std::string last;
    while (trie_->predictive_search(agent)) {
      const std::string key(agent.key().ptr(), agent.key().length());
      const std::string code = key.substr(0, key.find('\0'));
      // The limit takes effect only where the code changes. With limit 10 and a code whose phrases
      // are items 9 to 12, the result is 12.
      if (n >= limit && code != last) break;
      last = code;
      ++n;
    }
    return n;
  }
  bool Write(const std::string&, const std::string&, bool) override { return false; }

 private:
  std::unique_ptr<marisa::Trie> trie_;
};

// Uses LMDB's sorted duplicates: the code is the key and its phrases are the values, a repeated
// pair being stored once. One read transaction and cursor live from Open to Close and are renewed
// for each query.
class LmdbBackend : public Backend {
 public:
  ~LmdbBackend() override { Close(); }
  std::string name() const override { return "lmdb"; }
  void Build(const Corpus& corpus, const std::string& dir) override {
    Open(dir);
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    for (const Entry& e : corpus.entries) {
      MDB_val k{e.code.size(), const_cast<char*>(e.code.data())};
      MDB_val v{e.phrase.size(), const_cast<char*>(e.phrase.data())};
      mdb_put(txn, dbi_, &k, &v, 0);
    }
    mdb_txn_commit(txn);
    Close();
  }
  void Open(const std::string& dir) override {
    mdb_env_create(&env_);
    // 4 GiB is the most the database may grow to; puts fail beyond it. The cast keeps the shift
    // from overflowing int.
    mdb_env_set_mapsize(env_, size_t(4) << 30);
    mdb_env_open(env_, dir.c_str(), 0, 0600);
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    // Setting MDB_DUPSORT on the unnamed database changes it, so this needs a write transaction,
    // and the commit must come before other transactions use dbi_.
    mdb_dbi_open(txn, nullptr, MDB_DUPSORT, &dbi_);
    mdb_txn_commit(txn);
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_);
    mdb_cursor_open(read_, dbi_, &cursor_);
  }
  void Close() override {
    // Makes a second call harmless, as when the destructor runs after an explicit Close.
    if (!env_) return;
    // Aborting a read-only transaction does not free its cursor, so it is closed here; both must
    // be gone before the environment closes.
    mdb_cursor_close(cursor_);
    mdb_txn_abort(read_);
    mdb_env_close(env_);
    env_ = nullptr;
  }
  size_t Exact(const std::string& code) override {
    Renew();
    MDB_val k{code.size(), const_cast<char*>(code.data())}, v;
    if (mdb_cursor_get(cursor_, &k, &v, MDB_SET) != 0) return 0;
    size_t n = 0;
    mdb_cursor_count(cursor_, &n);
    // The count is already known; the loop fetches each phrase as a reader would. For n = 3 it
    // reads the current value, then steps to the next duplicate twice.
    for (size_t i = 0; i < n; ++i)
      mdb_cursor_get(cursor_, &k, &v, i ? MDB_NEXT_DUP : MDB_GET_CURRENT);
    return n;
  }
  size_t PrefixPage(const std::string& prefix, size_t limit) override {
    Renew();
    MDB_val k{prefix.size(), const_cast<char*>(prefix.data())}, v;
    size_t n = 0;
    // Moves to the first key at or after the prefix and points k at the key found, so the loop
    // must check that it still starts with the prefix. The length test comes first to keep memcmp
    // inside the key.
    int rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);
    std::string last;
    while (rc == 0 && k.mv_size >= prefix.size() &&
           std::memcmp(k.mv_data, prefix.data(), prefix.size()) == 0) {
      const std::string code(static_cast<const char*>(k.mv_data), k.mv_size);
      if (n >= limit && code != last) break;
      benchmark_sink_ += v.mv_size;
      last = code;
      ++n;
      // MDB_NEXT goes through the remaining phrases of a code before the next code, so each step
      // is one item.
      rc = mdb_cursor_get(cursor_, &k, &v, MDB_NEXT);
    }
    return n;
  }
  bool Write(const std::string& code, const std::string& phrase, bool sync) override {
    // The last argument switches the flag on or off: sync passes 0, which clears MDB_NOSYNC and
    // makes the commit flush to disk.
    mdb_env_set_flags(env_, MDB_NOSYNC, sync ? 0 : 1);
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    MDB_val k{code.size(), const_cast<char*>(code.data())};
    MDB_val v{phrase.size(), const_cast<char*>(phrase.data())};
    mdb_put(txn, dbi_, &k, &v, 0);
    return mdb_txn_commit(txn) == 0;
  }

 private:
  // Readers see the latest commit: the read transaction is renewed per query.
  void Renew() {
    // The reset gives up the old snapshot but keeps the handle, which the renewal needs; the
    // cursor is then bound to the new snapshot.
    mdb_txn_reset(read_);
    mdb_txn_renew(read_);
    mdb_cursor_renew(read_, cursor_);
  }
  size_t benchmark_sink_ = 0;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* read_ = nullptr;
  MDB_cursor* cursor_ = nullptr;
};

// Keeps one row per entry, so repeated pairs count separately. Open prepares three statements that
// later calls reset, bind and step again.
class SqliteBackend : public Backend {
 public:
  ~SqliteBackend() override { Close(); }
  std::string name() const override { return "sqlite"; }
  void Build(const Corpus& corpus, const std::string& dir) override {
    Open(dir);
    // One transaction around the load; otherwise each insert would commit by itself.
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (const Entry& e : corpus.entries) Insert(e.code, e.phrase);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // Creating the index after the load builds it once instead of updating it for each row.
    sqlite3_exec(db_, "CREATE INDEX IF NOT EXISTS by_code ON lex(code)", nullptr, nullptr, nullptr);
    Close();
  }
  void Open(const std::string& dir) override {
    sqlite3_open((dir + "/lex.sqlite").c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS lex(code TEXT, phrase TEXT)",
                 nullptr, nullptr, nullptr);
    // Preparing fails unless the table exists, so the CREATE above must run first.
    sqlite3_prepare_v2(db_, "SELECT phrase FROM lex WHERE code = ?", -1, &exact_, nullptr);
    // ORDER BY puts the phrases of a code next to each other, which PrefixPage's stop test relies
    // on.
    sqlite3_prepare_v2(db_,
                       "SELECT code, phrase FROM lex WHERE code >= ? AND code < ? ORDER BY code",
                       -1, &prefix_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO lex VALUES(?, ?)", -1, &insert_, nullptr);
  }
  void Close() override {
    if (!db_) return;
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    for (sqlite3_stmt* s : {exact_, prefix_, insert_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  size_t Exact(const std::string& code) override {
    // A statement that has been stepped must be reset before it accepts new bindings.
    // SQLITE_STATIC means the text is not copied, so it must stay valid while stepping.
    sqlite3_reset(exact_);
    sqlite3_bind_text(exact_, 1, code.data(), int(code.size()), SQLITE_STATIC);
    size_t n = 0;
    while (sqlite3_step(exact_) == SQLITE_ROW) ++n;
    return n;
  }
  size_t PrefixPage(const std::string& prefix, size_t limit) override {
    std::string end = prefix;
    // Turns the prefix into an exclusive upper bound: "ni" gives "nj", so the range holds "ni" and
    // "nihao" but not "nj". The prefix must not be empty and its last byte must be below 0xFF.
    end.back() = char(end.back() + 1);
    sqlite3_reset(prefix_);
    sqlite3_bind_text(prefix_, 1, prefix.data(), int(prefix.size()), SQLITE_STATIC);
    sqlite3_bind_text(prefix_, 2, end.data(), int(end.size()), SQLITE_STATIC);
    size_t n = 0;
    std::string last;
    while (sqlite3_step(prefix_) == SQLITE_ROW) {
      const std::string code(reinterpret_cast<const char*>(sqlite3_column_text(prefix_, 0)),
                             size_t(sqlite3_column_bytes(prefix_, 0)));
      if (n >= limit && code != last) break;
      last = code;
      ++n;
    }
    return n;
  }
  bool Write(const std::string& code, const std::string& phrase, bool sync) override {
    // Set on every write, so its cost is part of the measured time.
    sqlite3_exec(db_, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr,
                 nullptr);
    return Insert(code, phrase);
  }

 private:
  bool Insert(const std::string& code, const std::string& phrase) {
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, code.data(), int(code.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, phrase.data(), int(phrase.size()), SQLITE_STATIC);
    // An INSERT returns no rows, so success is SQLITE_DONE. Outside Build's transaction, that also
    // means the row is committed.
    return sqlite3_step(insert_) == SQLITE_DONE;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* exact_ = nullptr;
  sqlite3_stmt* prefix_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Puts code, zero byte and phrase in the key and leaves the value empty; writing the same pair
// again replaces it.
class LeveldbBackend : public Backend {
 public:
  std::string name() const override { return "leveldb"; }
  void Build(const Corpus& corpus, const std::string& dir) override {
    Open(dir);
    leveldb::WriteBatch batch;
    for (const Entry& e : corpus.entries) batch.Put(e.code + '\0' + e.phrase, "");
    db_->Write(leveldb::WriteOptions(), &batch);
    // Null bounds compact the whole key range, so later lookups read merged tables.
    db_->CompactRange(nullptr, nullptr);
    Close();
  }
  void Open(const std::string& dir) override {
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* db = nullptr;
    // LevelDB locks its folder, so a database still held in db_ must be closed before this call.
    // db_ takes ownership of the new one.
    leveldb::DB::Open(o, dir + "/lex.leveldb", &db);
    db_.reset(db);
  }
  void Close() override { db_.reset(); }
  size_t Exact(const std::string& code) override {
    const std::string k = code + '\0';
    return Scan(k, SIZE_MAX);
  }
  size_t PrefixPage(const std::string& prefix, size_t limit) override {
    return Scan(prefix, limit);
  }
  bool Write(const std::string& code, const std::string& phrase, bool sync) override {
    leveldb::WriteOptions w;
    w.sync = sync;
    return db_->Put(w, code + '\0' + phrase, "").ok();
  }

 private:
  // Serves both lookups. A new iterator sees the writes made so far. Keys sort bytewise and zero
  // is the lowest byte, so the phrases of "ni" come together, ahead of those of "nia".
  size_t Scan(const std::string& prefix, size_t limit) {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    size_t n = 0;
    std::string last;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      const std::string key = it->key().ToString();
      const std::string code = key.substr(0, key.find('\0'));
      if (n >= limit && code != last) break;
      last = code;
      ++n;
    }
    return n;
  }
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

std::unique_ptr<Backend> MakeMarisa() { return std::make_unique<MarisaBackend>(); }
std::unique_ptr<Backend> MakeLmdb() { return std::make_unique<LmdbBackend>(); }
std::unique_ptr<Backend> MakeSqlite() { return std::make_unique<SqliteBackend>(); }
std::unique_ptr<Backend> MakeLeveldb() { return std::make_unique<LeveldbBackend>(); }

// The caller owns the backends; the benchmark's subjects hold plain pointers to them, so the
// vector must outlive those.
std::vector<std::unique_ptr<Backend>> MakeBackends() {
  std::vector<std::unique_ptr<Backend>> v;
  v.push_back(MakeFldb());
  v.push_back(MakeMarisa());
  v.push_back(MakeLmdb());
  v.push_back(MakeSqlite());
  v.push_back(MakeLeveldb());
  return v;
}

}  // namespace vexa::fldb::bench
