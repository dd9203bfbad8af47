// A lobby context built inside a test, with peers that point at real
// loopback sockets so that what the lobby sends them can be read back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lobby/internal.h"
#include "support/udp.h"

namespace krv {

struct SentRpc {
  std::string name;
  Bytes args;
};

class LobbyInProcess : public ::testing::Test {
 protected:
  LobbyInProcess() {
    ctx_.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ctx_.max_bots = 9;
    ctx_.match_size = 10;
    ctx_.bot_fill_interval = 1;
  }
  ~LobbyInProcess() override { ::close(ctx_.sock); }

  // A peer whose datagrams arrive at a socket of its own; returns its index.
  std::size_t AddPeer(std::int32_t client_id, std::int64_t user_id, bool established = true) {
    sockets_.push_back(std::make_unique<test::UdpSocket>());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(sockets_.back()->local_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Peer& peer = ctx_.peers[PeerKey(addr)];
    peer.addr = addr;
    peer.client_id = client_id;
    peer.user_id = user_id;
    peer.established = established;
    peers_.push_back(&peer);
    return peers_.size() - 1;
  }
  Peer& peer(std::size_t index) { return *peers_[index]; }

  // Everything sent to the peer so far, in order.
  std::vector<SentRpc> Received(std::size_t index) {
    std::vector<SentRpc> out;
    while (auto datagram = sockets_[index]->Receive(std::chrono::milliseconds(20))) {
      SplitDatagram(datagram->data(), datagram->size(), [&out](const Msg& msg) {
        if (msg.type != kMsgData || msg.channel != kReliableRpcChannel) return;
        std::string name;
        R reader;
        if (!DecodeRpcName(msg.data, msg.len, name, reader)) return;
        out.push_back({name, Bytes(msg.data + reader.pos, msg.data + msg.len)});
      });
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<SentRpc>& rpcs) {
    std::vector<std::string> names;
    for (const SentRpc& rpc : rpcs) names.push_back(rpc.name);
    return names;
  }

  ServerCtx ctx_;
  std::vector<std::unique_ptr<test::UdpSocket>> sockets_;
  std::vector<Peer*> peers_;
};

}  // namespace krv
