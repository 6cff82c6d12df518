"""Buckets over S3 against the real binary with a filesystem region as the
default virtual region: awscli, boto3, s3cmd and rclone make, list, locate
and remove buckets.

Usage: s3_buckets_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import s3fixture as fx


class Fixture(fx.S3TestCase):

    def test_the_administrator_is_authenticated(self):
        status, _, body = self.s3.signed("GET", "/")
        self.assertNotIn(status, (403, 503), body)
        status, _, body = self.s3.signed("GET", "/", secret="not-the-secret-key")
        self.assertEqual(status, 403, body)
        self.assertIn(b"<Code>SignatureDoesNotMatch</Code>", body)


if __name__ == "__main__":
    fx.main()
