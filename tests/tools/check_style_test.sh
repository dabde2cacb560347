#!/usr/bin/env bash
# tools/check-style.sh on copies of the tree: the tree as it is passes with
# its allow-list; an unlock-and-rethrow, a local cleanup struct and a raw
# close outside platform/ each fail and are named with file and line; the
# forms that are fine (guards, owners, members, comments, platform/) pass;
# an allow-list entry lets its finding through.
. "$(dirname "$0")/check_test_lib.sh" check-style.sh

fresh_copy() {
  copy_library_tree
  mkdir -p "$work/tree/tools"
  cp "$src/tools/check-style-allow.txt" "$work/tree/tools/"
}

fresh_copy
expect "tree as it is" 0

fresh_copy
cat >"$work/tree/server_client/fixture.cc" <<'EOF'
void Store(Lock& lock, Map& map) {
  lock.BeginWrite();
  try {
    map.Insert();
  } catch (...) {
    lock.EndWrite();
    throw;
  }
  lock.EndWrite();
}
EOF
expect "unlock and rethrow" 1 "server_client/fixture.cc:5: unlock-and-rethrow"

fresh_copy
cat >"$work/tree/packets/fixture.cc" <<'EOF'
namespace vt {
int Parse(Slot& slot) {
  if (slot.empty()) return 0;
  struct GiveBack {
    Slot& slot;
    ~GiveBack() { slot.Return(); }
  } give_back{slot};
  return slot.Use();
}
}  // namespace vt
EOF
expect "local cleanup struct" 1 "packets/fixture.cc:4: local-cleanup-type: local type 'GiveBack'"

fresh_copy
cat >"$work/tree/guard/fixture_posix.cc" <<'EOF'
bool Exists(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
void Done(HANDLE h) { CloseHandle(h); }
EOF
expect "raw close outside platform" 1 "guard/fixture_posix.cc:4: raw-close: close" \
  "guard/fixture_posix.cc:7: raw-close: CloseHandle"

fresh_copy
cat >"$work/tree/installer/fixture.cc" <<'EOF'
// Not findings: catch (...) { lock.EndWrite(); throw; } in a comment, and
// closedir(d); as well.
namespace vt {
class Library {
 public:
  ~Library() { dlclose(handle_); }           // the owner closes
  struct Frame {                              // a member type, not a local one
    ~Frame() { Release(); }
  };
  void Close() { ::CloseHandle(event_); }     // the owner's own close
};
void Read(File& file, Group& group, Slot& slot) {
  ScopeExit give_back([&] { slot.Return(); });
  file.close();                                // members are not the system's calls
  Socket::close(1);
  const char* text = "close(fd); catch (...) { x.unlock(); throw; }";
  try {
    group.Save();
  } catch (...) {
    group.MarkChanged();                       // no lock in it
    throw;
  }
  struct Point { int x, y; };                  // no destructor
  auto both = [](Point p) { return p.x + p.y; };
}
}  // namespace vt
EOF
printf '%s\n' 'void Drop(int fd) { close(fd); }' >"$work/tree/platform/fixture_posix.cc"
expect "guards, owners, members, comments and platform/" 0

fresh_copy
cat >"$work/tree/packets/fixture.cc" <<'EOF'
void Parse(Slot& slot) {
  struct GiveBack {
    ~GiveBack() { Return(); }
  } give_back;
}
EOF
printf '%s\n' 'packets/fixture.cc:struct GiveBack\b' 'packets/gone.cc:struct Old\b' \
  >>"$work/tree/tools/check-style-allow.txt"
expect "allow-list entries" 0 "entry packets/gone.cc:struct Old\\b matches nothing" "(1 allowed"

finish check-style
