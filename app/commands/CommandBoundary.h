#pragma once
// The boundary between the program's work and the exceptions it may throw. A row of the command
// table (TW_DispatchCommand), a main-frame item, a Layers panel button and every event the program
// handles run within it: an exception that comes out of the work puts back what the work left
// half-done (the documents' checkpoint, DocumentsCheckpoint.h) and ends in a refusal under the work's
// name, "<function> : <text>", never in the end of the program; the user's documents stay open.
//
// The text: "[<file> : ]Not enough memory" for an operation that ran out of it (std::bad_alloc, a
// container's std::length_error); for any other exception "[<file> : ]Unexpected error : <what it
// says>"; each names the file the user gave the work where there is one. An exception of the second kind is a fault of
// the program, not of the user's input: the words kTwUnexpectedError let the sweep of the command
// table find it among the refusals. A test's scripted Ui that meets a question it did not expect
// (twk::UnexpectedPrompt) is let through, so that the test fails there.

#include <exception>
#include <functional>

#include "CString.h"

inline constexpr const wchar_t* kTwUnexpectedError = L"Unexpected error";

// The refusal's text for a caught exception.
CString TW_FailureText(std::exception_ptr failure, const CString& file = CString());

// Whether a message is the boundary's refusal of an exception other than a lack of memory.
bool TW_IsUnexpectedErrorText(const CString& message);

// Runs the work within the boundary: true when it ended without an exception. Otherwise the open
// documents are put back as they were before it, the arrow cursor comes back and the refusal is
// shown under function's name.
bool TW_RunWithinBoundary(const CString& function, const std::function<void()>& work, const CString& file = CString());
