#include "gui/OperationList.h"

#include <cstdio>

void COperationList::Append(const std::string& caption) {
  m_captions.push_back(caption);
  char line[300];
  std::snprintf(line, sizeof line, "%zu: %s", m_captions.size(), caption.c_str());
  AddItem(line);
  SetSelection(Size() - 1);
  ScrollToSelection();
}

void COperationList::Clear() {
  m_captions.clear();
  DeleteAllItems();
}
