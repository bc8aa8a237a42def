// Which values of a tool call's arguments are secrets, and the arguments as
// every view shows them: with each secret value replaced by a mask. The run
// log keeps the exact text (a resume replays it); only what is shown is
// masked, and the exact text is shown only when a person asks for it.
//
// What is secret in the arguments of a call to module m:
// - every top-level argument that m's registry entry lists in
//   "secret_arguments" (names matched without regard to letter case, as a
//   module's decoder may match them), or every one when it lists "*";
// - for the keybox module (its name matched without regard to letter case,
//   as the approval tables match it), every string at any depth but the
//   top-level "name" argument, which says which secret is meant;
// - at any depth, in objects inside arrays too, every member whose name says
//   so: it holds one of "password", "secret", "token", "apikey",
//   "privatekey" or "credential" once letter case and the separators "_",
//   "-", "." and blanks are set aside (github_token, apiKey, API-KEY,
//   client_secret, passwords; max_tokens too, which errs on the safe side).
// A null is never masked. Arguments that are not a JSON object are masked
// whole when m lists "*", and are otherwise walked like any value; text
// that is not JSON at all is masked whole, since nothing in it can be told
// apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mcpregistry/registry.h"

namespace plr::mcpregistry {

// The text that stands for a secret of n characters (code points): six
// bullets and the length, "•••••• (40 characters)" ("(1 character)" for
// one). In JSON it is that string; a number, true, false, an object or an
// array that is secret becomes that string too, counting the characters of
// its compact JSON text.
std::string secretMask(size_t characters);

// argsText (the arguments as JSON text) with every secret value of a call
// to module (its name and registry entry; a module without an entry is
// Module{.name = name}) replaced by its mask as a JSON string. Everything
// else stays byte for byte, so an indented text stays indented and numbers
// keep their form. Blank text stays as it is.
std::string maskArguments(const Module& module, std::string_view argsText);

// Whether a member of that name holds a secret whatever the module (the
// third rule above).
bool nameSaysSecret(std::string_view memberName);

}  // namespace plr::mcpregistry
