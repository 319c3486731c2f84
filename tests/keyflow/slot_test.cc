// The key flow's virtual table order is fixed: hosts and derived key flows built apart
// rely on it (slot numbering: see vtable_slot.h).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "../common/vtable_slot.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {
namespace {

using vexa::vtable::slots;

// Gives consecutive slot numbers: From(2, 3) is 2, 3, 4.
std::vector<size_t> From(size_t first, size_t count) {
  std::vector<size_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// The order of the arguments is the fixed order itself. A new virtual placed between two of these
// moves all later ones, and a host built earlier would then call the wrong operation.
TEST(KeyFlowInterface, VirtualOperationsKeepTheirSlots) {
  using K = IKeyFlow;
  const std::vector<size_t> actual = slots(
      &K::install, &K::remove, &K::call, &K::OnKeyAction, &K::OnTouch, &K::SelectCandidate,
      &K::AcquireResult, &K::PageUp, &K::PageDown, &K::ResetKeyStatus, &K::Reset, &K::Reload,
      &K::SetMode, &K::SetKeyStatus, &K::CheckKeyDown, &K::GetContextValueStringByContextIDString,
      &K::GetContextStringValue, &K::GetContextInt32Value, &K::GetContextInt64Value,
      &K::GetContextBooleanValue, &K::GetContextIDValue, &K::GetContextInt32sValue,
      &K::GetContextStringsValue, &K::GetContextIDType, &K::SetContextValueByContextIDString,
      &K::SetContextStringValue, &K::SetContextInt32Value, &K::SetContextInt64Value,
      &K::SetContextBooleanValue, &K::SetContextIDValue, &K::SetContextInt32sValue,
      &K::SetContextStringsValue, &K::PushBackContextInt32sValue, &K::PushBackContextStringsValue,
      &K::HasContextValue, &K::DeleteContextValue, &K::InstallBack);
  // Slots 0 and 1 are outside this check; the 37 operations take 2 to 38.
  EXPECT_EQ(actual, From(2, 37));
}

// These virtuals come right after the interface's last slot, 38. One more virtual in IKeyFlow,
// even at its end, would take 39 and push all of them on by one.
TEST(KeyFlowInterface, KeyFlowOperationsFollowTheInterface) {
  using B = CBaseKeyFlow;
  // The lock operations have two overloads each, and the casts pick one, since a bare &B::CapsLock
  // would be ambiguous.
  const std::vector<size_t> actual = slots(
      &B::InsertCustomCandidate, &B::RemoveCandidate, &B::ModifyCandidate,
      &B::ClearCustomAndModifiedCandidates, &B::PageUpInternal, &B::PageDownInternal,
      &B::IsFirstPage, &B::CheckContextMatch, &B::AcquireResultInternal, &B::IsRepeatLimitedKey,
      &B::CheckPushCharPreconditions, static_cast<bool (B::*)()>(&B::CapsLock),
      static_cast<bool (B::*)(bool)>(&B::CapsLock), static_cast<bool (B::*)()>(&B::NumberLock),
      static_cast<bool (B::*)(bool)>(&B::NumberLock), static_cast<bool (B::*)()>(&B::ScrollLock),
      static_cast<bool (B::*)(bool)>(&B::ScrollLock), &B::GetEngine, &B::ShuangPinInit,
      &B::ShuangPinDecode);
  // The 20 operations take slots 39 to 58.
  EXPECT_EQ(actual, From(39, 20));
}

}  // namespace
}  // namespace vexa::keyflow
