// A panel that makes no call, for the batches an adapter sends itself: its
// one engine-stat read or write hands the batch key over; a read answers with
// the value given to it.
#pragma once

#include <string>

#include "vexa/panel/base_panel.h"

namespace vexa::im {

class CBatchRecorder : public virtual vexa::panel::CBasePanel {
 public:
  CBatchRecorder(int ret, const std::string* answer)
      : vexa::panel::CBasePanel(""), ret_(ret), answer_(answer) {}
  std::string key;

  int acquire_engine_stat(const std::string& k, std::string& value) override {
    key = k;
    if (answer_ == nullptr) return -1;
    value = *answer_;
    return ret_;
  }
  int create_windows() override { return -1; }
  int show(const std::string&) override { return -1; }
  int hide(const std::string&) override { return -1; }
  int page(const std::string&, const std::string&) override { return -1; }
  int move(const std::string&, int, int) override { return -1; }
  int skin(const std::string&) override { return -1; }
  int mode(const std::string&, const std::string&) override { return -1; }
  int resize(const std::string&, int, int) override { return -1; }
  int check_window_virtual() override { return -1; }
  int rewrite_engine_stat(const std::string& k, const std::string&, bool) override {
    key = k;
    return -1;
  }
  int acquire_window_rect(const std::string&, int&, int&, int&, int&) override { return -1; }
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override {
    return -1;
  }
  int acquire_workarea(int&, int&, int&, int&) override { return -1; }
  int key_down(int) override { return -1; }
  int key_up(int) override { return -1; }
  int touch_down(const std::string&, int, int) override { return -1; }
  int touch_up(const std::string&, int, int) override { return -1; }
  int touch_move(const std::string&, int, int) override { return -1; }

 private:
  int ret_;
  const std::string* answer_;
};

}  // namespace vexa::im
