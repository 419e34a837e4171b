// A device on the Linux side for the Windows end-to-end test: pairs with a pre-trusted identity,
// sends an image, a text and a clipboard push, and checks every answer.
//
//   kestrin_device_probe PORT DEVICE_ID PAIR_CODE
#include <cstdio>
#include <string>

#include "support/images.hpp"
#include "support/ws_client.hpp"

using namespace kestrin;

namespace {

bool expect(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT DEVICE_ID PAIR_CODE\n", argv[0]);
    return 2;
  }
  test::WsClient c(static_cast<unsigned short>(std::stoi(argv[1])));
  bool all = true;
  c.send("pair_request", test::pair_payload(argv[2], argv[3], "fp-e2e", "E2E device"));
  auto confirm = c.recv_type("pair_confirm");
  all &= expect(confirm && test::field(*confirm, "accepted") == "true", "paired");

  auto png = test::png(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  c.send("image_send_start", R"({"imageId":"e2e","mime":"image/png","width":2,"height":1,"originalBytes":1,"compressedBytes":)" +
                                 std::to_string(png.size()) + R"(,"sha256":"x"})");
  c.send("image_send_chunk", R"({"imageId":"e2e","index":0,"total":1,"dataBase64":")" + test::base64(png) + R"("})");
  c.send("image_send_commit", R"({"imageId":"e2e","mode":"paste","fallback":"file"})");
  auto image = c.recv_type("image_send_result");
  all &= expect(image && test::field(*image, "delivery") == "clipboard_image", "image pasted from the clipboard");

  c.send("submit_text", R"({"text":"typed from Linux \u00e9 \u4e2d \ud83d\ude00","action":"type","requireEditable":false})");
  auto typed = c.recv_type("submit_result");
  all &= expect(typed && test::field(*typed, "ok") == "true", "text typed");

  c.send("clipboard_push", R"({"text":"pushed \u4e2d","contentHash":"e2e-1"})", 99);
  auto ack = c.recv_type("ack");
  all &= expect(ack && test::field(*ack, "ackSeq") == "99", "clipboard push acknowledged");
  c.close();
  return all ? 0 : 1;
}
