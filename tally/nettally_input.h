// nettally's flow input (flowformat/flow_input.h): its words, as nettally
// has always said them, and how it says them: perror labels without the
// file's path, "No KVRZ File" alone on standard output, and the IPv6 flows
// it leaves out noted file by file.
#pragma once

#include "flowformat/flow_input.h"

inline constexpr FlowInputWords NETTALLY_WORDS = {
    .prefix = "",
    .open_label = "open flowfile",
    .header_label = "Short read header",
    .read_label = "read flowfile",
};

inline constexpr FlowInputPolicy NETTALLY_INPUT_POLICY = {
    .labels = FLOW_LABEL_ALONE,
    .no_magic = FLOW_NO_MAGIC_ON_STDOUT,
    .ipv6_left_out = FLOW_IPV6_NOTED_PER_FILE,
};
