#include "CommandBoundary.h"

#include <new>
#include <stdexcept>

#include "DocumentsCheckpoint.h"
#include "OperationScope.h"
#include "TwkUi.h"

CString TW_FailureText(std::exception_ptr failure, const CString& file) {
  CString what;
  // The file the user gave is named whatever the failure, running out of memory on it too.
  const CString named = file.IsEmpty() ? CString() : file + L" : ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return named + L"Not enough memory";
  } catch (const std::length_error&) {  // a container asked for more elements than it can hold
    return named + L"Not enough memory";
  } catch (const std::exception& error) {
    what = CString::fromUtf8(error.what());
  } catch (...) {
    what = L"an exception of no known kind";
  }
  return named + kTwUnexpectedError + L" : " + what;
}

bool TW_IsUnexpectedErrorText(const CString& message) {
  // "<function> : [<file> : ]Unexpected error : <what>"
  const int at = message.Find(CString(L" : ") + kTwUnexpectedError + L" : ");
  return at > 0;
}

bool TW_RunWithinBoundary(const CString& function, const std::function<void()>& work, const CString& file) {
  TW_DOCUMENTS_CHECKPOINT checkpoint;
  try {
    work();
    return true;
  } catch (const twk::UnexpectedPrompt&) {
    throw;
  } catch (...) {
    const CString text = TW_FailureText(std::current_exception(), file);
    checkpoint.Restore();
    TW_RestoreArrowCursor();
    twk::showNamedError(function, text);
  }
  return false;
}
