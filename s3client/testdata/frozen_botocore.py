"""botocore's clocks frozen at FIXED (2024-02-29T23:59:58Z) and the keys of
the generated rows, for botocore_presign.py and botocore_post.py."""
import calendar
import datetime
import json

import botocore.auth
import botocore.signers

FIXED = datetime.datetime(2024, 2, 29, 23, 59, 58)
AK, SK = "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"


class fixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return FIXED

    @classmethod
    def now(cls, tz=None):
        return FIXED.replace(tzinfo=tz) if tz else FIXED


botocore.auth.datetime.datetime = fixedDatetime
botocore.signers.datetime.datetime = fixedDatetime
botocore.auth.time.time = lambda: float(calendar.timegm(FIXED.timetuple()))


def cstr(s):
    return json.dumps(s, ensure_ascii=True)
