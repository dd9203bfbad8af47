// Fuzzes krvcap's pcap reader and, for every datagram it finds, the text it
// gives in both directions. Beyond memory safety it checks what the output
// relies on: problems and datagrams interleave exactly as `order` says,
// records are numbered in file order, and no payload is longer than the
// file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "krvcap/describe.h"
#include "krvcap/pcap_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace krv;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const cap::PcapFile file = cap::ParsePcap(bytes);
  std::size_t datagrams = 0;
  for (const bool is_datagram : file.order) datagrams += is_datagram ? 1 : 0;
  fuzz::Check(datagrams == file.datagrams.size() &&
                  file.order.size() - datagrams == file.problems.size(),
              "order does not interleave the datagrams and the problems");
  fuzz::Check(cap::IsPcap(bytes) || file.datagrams.empty(), "datagrams from a file that is not pcap");
  std::size_t last = 0;
  for (const cap::PcapDatagram& d : file.datagrams) {
    fuzz::Check(d.record > last, "records out of file order");
    fuzz::Check(d.payload.size() <= size, "a payload longer than the file");
    last = d.record;
    (void)cap::DescribeDatagram(d.payload.data(), d.payload.size(), cap::Direction::ToServer);
    (void)cap::DescribeDatagram(d.payload.data(), d.payload.size(), cap::Direction::ToClient);
  }
  return 0;
}
