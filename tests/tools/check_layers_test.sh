#!/usr/bin/env bash
# tools/check-layers.sh on copies of the tree: the tree as it is passes; a
# packets file that includes a transport header, a platform file that includes
# common, and a library file that includes a test helper each fail and are
# named in the report.
. "$(dirname "$0")/check_test_lib.sh" check-layers.sh

copy_library_tree
expect "tree as it is" 0

copy_library_tree
echo '#include "transport/encryption.h"' >>"$work/tree/packets/stream.h"
expect "packets includes transport" 1 "packets/stream.h:"

copy_library_tree
printf '#include "common/lib/exceptions.h"\n' >>"$work/tree/platform/text.cc"
expect "platform includes common" 1 "platform includes common/lib/exceptions.h"

copy_library_tree
printf '  #  include "tests/packets/test_util.h"\n' >>"$work/tree/installer/prepwright.cc"
expect "library includes a test helper" 1 "installer includes tests/packets/test_util.h"

copy_library_tree
printf '#include "platform/text.h"\n#include <gcrypt.h>\n' >>"$work/tree/installer/prepwright.cc"
expect "downward and system includes" 0

finish check-layers
