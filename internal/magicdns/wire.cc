/*
 * Converts DNS messages between wire bytes and ldns packets, builds local replies and queries, and
 * checks whether an upstream's reply belongs to a query. Incoming bytes go through Parse; Reply
 * and Query each fill a packet and hand it to ToWire. Packets are held in a Pkt, so early returns
 * free them. Failures come back as a null Pkt, an empty string or false, which callers have to
 * test for.
 */
#include "internal/magicdns/wire.h"

#include <stdlib.h>

#include <memory>

#include <fmt/format.h>

namespace kavri::magicdns::wire {

Pkt Parse(std::span<const uint8_t> msg) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, msg.data(), msg.size()) != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return nullptr;
  }
  return Pkt(p);
}

std::string ToWire(const ldns_pkt* p) {
  // One buffer per thread, reused; no name compression (the replies built
  // here are small, and the compression table costs more than it saves).
  struct BufferFree {
    void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
  };
  thread_local std::unique_ptr<ldns_buffer, BufferFree> buf(ldns_buffer_new(LDNS_MAX_PACKETLEN));
  if (!buf) return {};
  // Resets the write position to zero. Without it a second message on the same thread would be
  // written after the first, and the returned string would hold both.
  ldns_buffer_clear(buf.get());
  if (ldns_pkt2buffer_wire_compress(buf.get(), p, nullptr) != LDNS_STATUS_OK) return {};
  // Copies the bytes out with an explicit length: DNS messages contain zero bytes, and the next
  // call on this thread overwrites the buffer.
  return std::string(reinterpret_cast<const char*>(ldns_buffer_begin(buf.get())), ldns_buffer_position(buf.get()));
}

std::string QuestionName(const ldns_rr* question) {
  // The owner in wire form: length-prefixed labels ending in the root's
  // zero. Written as zone files write names: "." and "\\" escaped, bytes
  // outside printable ASCII as "\DDD".
  const ldns_rdf* owner = ldns_rr_owner(question);
  if (!owner) return {};
  const uint8_t* d = ldns_rdf_data(owner);
  const size_t n = ldns_rdf_size(owner);
  std::string name;
  name.reserve(n);
  for (size_t i = 0; i < n && d[i] != 0;) {
    size_t len = d[i++];
    // Checked before the inner loop reads d[i]: a length byte reaching past the end of the data
    // gives an empty result, not a partial name.
    if (i + len > n) return {};
    // Dots go only between labels. The loop ends at a zero length, so each label adds at least one
    // character and name is empty only before the first.
    if (!name.empty()) name.push_back('.');
    for (size_t j = 0; j < len; j++, i++) {
      uint8_t c = d[i];
      if (c >= 'A' && c <= 'Z') {
        name.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if (c == '.' || c == '\\') {
        name.push_back('\\');
        name.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        // Three decimal digits, zero-padded: a space (0x20, which is 32) becomes \032 and byte 7
        // becomes \007.
        name += fmt::format("\\{:03d}", c);
      } else {
        name.push_back(static_cast<char>(c));
      }
    }
  }
  return name;
}

namespace {

ldns_rr* AnswerRecord(const ldns_rr* question, const Answer& a) {
  ldns_rdf* data = nullptr;
  if (a.addr.Is4()) {
    auto b = a.addr.As4();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data());
  } else {
    auto b = a.addr.As16();
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data());
  }
  ldns_rdf* owner = ldns_rdf_clone(ldns_rr_owner(question));
  ldns_rr* rr = ldns_rr_new();
  // All three allocations come before this one test, so it can free whichever succeeded. Further
  // down rr takes over owner and data, and freeing rr then frees them too.
  if (!data || !owner || !rr) {
    if (data) ldns_rdf_deep_free(data);
    if (owner) ldns_rdf_deep_free(owner);
    if (rr) ldns_rr_free(rr);
    return nullptr;
  }
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_type(rr, a.type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, a.ttl);
  ldns_rr_push_rdf(rr, data);
  return rr;
}

}  // namespace

std::string Reply(const ldns_pkt* req, ldns_pkt_rcode rcode, bool authoritative, const std::optional<Answer>& answer) {
  Pkt resp(ldns_pkt_new());
  if (!resp) return {};
  ldns_pkt* r = resp.get();
  ldns_pkt_set_id(r, ldns_pkt_id(req));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(req));
  if (ldns_pkt_get_opcode(req) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(req));
    ldns_pkt_set_cd(r, ldns_pkt_cd(req));
  }
  ldns_pkt_set_aa(r, authoritative);
  ldns_pkt_set_rcode(r, static_cast<uint8_t>(rcode));
  const ldns_rr_list* questions = ldns_pkt_question(req);
  if (questions && ldns_rr_list_rr_count(questions) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(questions, 0);
    // Pushed as a clone because the response frees its own records, while q still belongs to req.
    if (ldns_rr* qc = ldns_rr_clone(q)) ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, qc);
    if (answer) {
      if (ldns_rr* rr = AnswerRecord(q, *answer)) ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
  }
  return ToWire(r);
}

bool Answers(const ldns_pkt* query, std::span<const uint8_t> reply) {
  Pkt r = Parse(reply);
  if (!r || !ldns_pkt_qr(r.get()) || ldns_pkt_id(r.get()) != ldns_pkt_id(query)) return false;
  const ldns_rr_list* qa = ldns_pkt_question(query);
  const ldns_rr_list* qb = ldns_pkt_question(r.get());
  // A missing question list counts as zero questions. Comparing the counts first lets the loop
  // index both lists by i.
  size_t n = qa ? ldns_rr_list_rr_count(qa) : 0;
  if ((qb ? ldns_rr_list_rr_count(qb) : 0) != n) return false;
  for (size_t i = 0; i < n; i++) {
    const ldns_rr* a = ldns_rr_list_rr(qa, i);
    const ldns_rr* b = ldns_rr_list_rr(qb, i);
    if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b) ||
        ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) != 0) {
      return false;
    }
  }
  return true;
}

// Reads the third header byte without parsing, so a message cut off in its body still works. A
// flags byte of 0x83 gives true and 0x81 false; two bytes or fewer give false.
bool Truncated(std::span<const uint8_t> msg) { return msg.size() > 2 && (msg[2] & 0x02) != 0; }

std::string Query(std::string_view name, ldns_rr_type type) {
  ldns_rdf* owner = ldns_dname_new_frm_str(std::string(name).c_str());
  if (!owner) return {};
  Pkt q(ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!q) return {};  // out of memory
  ldns_pkt_set_id(q.get(), static_cast<uint16_t>(arc4random()));
  return ToWire(q.get());
}

}  // namespace kavri::magicdns::wire
