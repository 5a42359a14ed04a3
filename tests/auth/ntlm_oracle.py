"""NTLM oracle for the tests, answering from python3-impacket.

Reads one request per line on standard input and writes one answer line per
request on standard output.  All data travel as hex ("-" for no bytes); nothing is evaluated.

  lm PASSWORD_HEX              -> LM hash (16 bytes)
  nt PASSWORD_HEX              -> NT hash (16 bytes)
  resp HASH_HEX CHALLENGE_HEX  -> 24-byte NTLMv1 response of the hash
  type1 TOKEN                  -> message type and flags of a negotiate token
  type2 FLAGS_HEX CHALLENGE_HEX TARGET_HEX -> Base64 challenge token
  type3 TOKEN                  -> fields of an authenticate token:
      flags domain user host lanman ntlm session_key_len session_key_offset length
"""
import base64
import binascii
import sys

from impacket import ntlm


def unhex(text):
    # "-" stands for no bytes.
    return b"" if text == "-" else binascii.unhexlify(text)


def hx(data):
    return binascii.hexlify(data).decode()


def answer(words):
    op = words[0]
    if op == "lm":
        # Latin-1 keeps every byte as the character of the same value.
        return hx(ntlm.compute_lmhash(unhex(words[1]).decode("latin-1")))
    if op == "nt":
        return hx(ntlm.compute_nthash(unhex(words[1]).decode("latin-1")))
    if op == "resp":
        return hx(ntlm.get_ntlmv1_response(unhex(words[1]), unhex(words[2])))
    if op == "type1":
        msg = ntlm.NTLMAuthNegotiate()
        msg.fromString(base64.b64decode(words[1]))
        return "%d %08x" % (len(base64.b64decode(words[1])), msg["flags"])
    if op == "type2":
        flags = int(words[1], 16)
        target = unhex(words[3])
        msg = ntlm.NTLMAuthChallenge()
        msg["flags"] = flags
        msg["challenge"] = unhex(words[2])
        msg["domain_name"] = target
        version = ntlm.NTLMAuthChallenge.checkVersion(flags)
        msg["Version"] = b"\x06\x01\xb1\x1d\x00\x00\x00\x0f" if version else b""
        msg["domain_offset"] = 48 + version
        info = ntlm.AV_PAIRS()
        info[ntlm.NTLMSSP_AV_DNS_DOMAINNAME] = target
        msg["TargetInfoFields"] = info.getData()
        msg["TargetInfoFields_offset"] = 48 + version + len(target)
        return base64.b64encode(msg.getData()).decode()
    if op == "type3":
        data = base64.b64decode(words[1])
        msg = ntlm.NTLMAuthChallengeResponse()
        msg.fromString(data)
        return " ".join([
            "%08x" % msg["flags"],
            hx(msg["domain_name"]) or "-",
            hx(msg["user_name"]) or "-",
            hx(msg["host_name"]) or "-",
            hx(msg["lanman"]) or "-",
            hx(msg["ntlm"]) or "-",
            str(msg["session_key_len"]),
            str(msg["session_key_offset"]),
            str(len(data)),
        ])
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
