#pragma once
// The main screen's list of the operations queued in the current step, one
// line per operation with its caption, as the engine's comment holds it.
#include <string>
#include <vector>

#include "platform/masking/masking.h"

class COperationList : public MAS::ListBox {
 public:
  void Append(const std::string& caption);
  void Clear();
  const std::vector<std::string>& Captions() const { return m_captions; }
  bool MsgWantTab() override { return false; }

 private:
  std::vector<std::string> m_captions;
};
